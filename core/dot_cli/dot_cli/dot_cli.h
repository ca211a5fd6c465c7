// The `do` worker: the executable run as "corvandel-desktop do [options]
// <task words>" takes one dot task, runs it through the task pipeline and
// prints the report, in plain words or, for a parent process, as JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::dot_cli {

// Set to "stdin" by a parent that holds the worker on a lease: the
// worker's standard input is a pipe whose end (closed, or the parent gone)
// stops the task's processes, and the task's line then reads kInterrupted.
inline constexpr std::string_view kLeaseVariable = "CORVANDEL_DOT_LEASE";
inline constexpr std::string_view kLeaseOnStdin = "stdin";
// The result of a task whose run was cut short that way.
inline constexpr std::string_view kInterrupted = "interrupted, the engine stopped while the task ran";

struct DoArgs {
  // One element per command-line word; at least one.
  std::vector<std::string> task;
  // As typed, not canonicalised.
  std::optional<std::filesystem::path> project;
  std::optional<model::AgentName> agent;
  std::optional<model::AgentName> brain;
  bool dry_run = false;
  bool json = false;

  bool operator==(const DoArgs&) const = default;
};

// The value parser of --agent and --brain: the agent names typed by users,
// without case, with their aliases.
[[nodiscard]] Result<model::AgentName> parse_agent(std::string_view text);

// Runs one task from the canonical current folder and prints the outcome;
// a failed task is the error "task did not finish" after its report.
[[nodiscard]] Result<void> cmd_do(const DoArgs& args, const std::filesystem::path& cwd);

namespace worker {

// Claims the process when the first argument after the program name is
// exactly "do". Claimed: the result is the worker's, its error already
// printed on standard error.
std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args);

}  // namespace worker

}  // namespace corvandel::dot_cli
