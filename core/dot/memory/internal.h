// The steps of the memory files, for this module and its tests only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/memory/memory.h"

namespace corvandel::dot::memory {

// The open folder of a memory file (created when missing) and its name.
[[nodiscard]] Result<MemoryLocation> memory_path(const std::filesystem::path& path);

// The file's text: a regular file, at most kFileSizeLimit bytes, UTF-8.
[[nodiscard]] Result<std::string> read_file(const MemoryDirectory& dir, std::string_view name);
// With the lock held: the text, restored from a backup where the file is
// missing, emptied or damaged.
[[nodiscard]] Result<std::string> read_locked(const MemoryDirectory& dir, std::string_view name);
// The file replaced, the backups rotated, ".bak.1" written.
[[nodiscard]] Result<void> write_and_rotate(const MemoryDirectory& dir, std::string_view name,
                                            std::string_view text);

// Lines as the file format splits them: at line breaks, a carriage return
// before the break dropped, no empty line after a final break.
std::vector<std::string> split_lines(std::string_view text);
// Merges the facts into the lines and says what they hold afterwards.
Applied apply_lines(std::vector<std::string>& lines, std::size_t line_limit, const std::vector<Fact>& facts);
// One titled section of the index, lowering `budget` by its characters.
std::string section(std::string_view title, const std::vector<std::string>& lines, std::size_t& budget);

}  // namespace corvandel::dot::memory
