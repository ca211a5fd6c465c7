// Internal to the terminal module: pieces of a launch that its own files
// (and tests) use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace corvandel::terminal
