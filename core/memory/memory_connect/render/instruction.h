// The memory instruction placed in an agent's instruction file, between
// two marker lines so that a later connection finds and replaces it without
// touching the user's own text.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::memory_connect::render {

inline constexpr std::string_view kInstructionStart = "<!-- corvandel:memory start -->";
inline constexpr std::string_view kInstructionEnd = "<!-- corvandel:memory end -->";

// The three lines of the block, each ended by "\n".
std::string instruction_block();

// The file's new text ("" for a missing file): an existing block replaced
// in place, otherwise the block appended after a blank line.
std::string instruction(std::string_view text);

}  // namespace corvandel::memory_connect::render
