// Internal to the diagnostics module (and its tests): the pieces of the
// troubleshooting report, of the login-shell PATH and of a worker's exit
// that its own files and tests reach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/setup/diagnostics/report.h"

namespace corvandel::diagnostics {

// bun, the rust toolchain and the platform's developer tools.
std::vector<ToolchainRow> toolchain_rows();

// The first word beginning with a digit in what `argv` (program and one
// argument) prints; none when it cannot run, fails or prints none.
std::optional<std::string> probe_version(const std::vector<std::string>& argv);

Gitignored corvandel_dir_gitignored(const std::filesystem::path& project);

// The lines (without line feeds) of the next-steps section.
std::vector<std::string> next_steps_markdown(const std::vector<AgentRow>& rows);

// A note when a tool that needs no Claude or Codex credits is installed.
std::optional<std::string> free_engine_note(const std::vector<model::AgentName>& installed);

// The three words that ask the login shell ($SHELL, else "/bin/zsh") for its
// PATH between the markers.
std::vector<std::string> login_shell_command();

// The trimmed text between the first start marker and the end marker after
// it; none without both markers or for an empty value.
std::optional<std::string> parse_marked_path(std::string_view output);

// The login shell's non-empty entries that the current PATH lacks, in the
// login shell's order, each once.
std::vector<std::string> missing_from_current(std::string_view login_path, std::string_view current_path);

// "corvandel worker failed kind=<kind> pid=<pid> category=<category>"
std::string worker_failure_line(std::string_view kind, long pid, const Error& error);

}  // namespace corvandel::diagnostics
