// Finding the executables the program drives, and short probe commands run
// with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/base/util/error.h"

namespace corvandel::util {

// The result of a probe command; both streams decoded lossily.
struct CommandOutput {
  std::string out;
  std::string err;
  int32_t code = 0;  // exit status, or -1 when a signal ended the process
};

// How an executable was found: "path", "app-bundle", "fallback-dir" or
// "shell-path".
struct Discovered {
  std::filesystem::path path;
  std::string source;
};

// The first executable match on PATH; a name with "/" is tested as a path.
std::optional<std::filesystem::path> which(const std::string& name);

// PATH, then the candidates in order, then the user's bash or zsh.
std::optional<Discovered> discover_binary(const std::string& name,
                                          const std::vector<std::filesystem::path>& candidates);

// Runs argv in a session of its own with both streams collected until the
// limit; an allow-list restricts the child's environment to those names.
Result<CommandOutput> run_in_inner(const std::vector<std::string>& argv,
                                   const std::optional<std::filesystem::path>& folder,
                                   std::chrono::nanoseconds limit,
                                   const std::optional<std::vector<std::string>>& allow_list);

// One line describing a located agent tool for the doctor report.
std::string install_summary(const model::AgentInstall& install);

}  // namespace corvandel::util
