// Internal to the terminal module: pieces of a launch that its own files
// (and tests) use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/agents/model/agent_name.h"

namespace corvandel::terminal {

// The zeroth argument that starts `shell` as a login shell: "-" followed
// by its file name ("-bash").
std::string login_shell_argv0(const std::filesystem::path& shell);

// The text to paste into a new agent terminal: for kimi and hermes, whose
// command lines carry no prompt, the prompt with recalled memory (none
// when empty); for the others nothing, with a notice on standard error
// when recall is configured, since their command line gets no memory.
std::optional<std::string> paste_prompt(model::AgentName agent, const std::filesystem::path& cwd,
                                        const std::string& prompt);

// Memory recall for launches, provided by the memory bridge at start-up
// (the bridge's own seam, shared with chat runs).
using MemoryRecall = memory_bridge::Recall;
// Installs the recall (process-wide); empty members remove it.
void set_memory_recall(MemoryRecall recall);

}  // namespace corvandel::terminal
