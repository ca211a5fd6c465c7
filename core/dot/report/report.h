// The task report: the one result record of one dot task, created by the
// pipeline before any agent runs and completed when the agent run ends.
// Printed by the dot worker, read back by global mode and stored as the
// task's report file, so its JSON shape is a stored format.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/dot/plan/plan.h"
#include "core/dot/run_guard/run_guard.h"
#include "core/dot/turns/turns.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::run {
struct Outcome;
}  // namespace corvandel::dot::run

namespace corvandel::dot::report {

enum class Status { Done, Failed, DryRun };

// "done", "failed", "dry-run": the stored words.
std::string_view status_word(Status status);

struct TestSummary {
  std::string command;
  bool passed = false;

  bool operator==(const TestSummary&) const = default;
};

// The field order is the JSON key order.
struct Report {
  std::string id;
  std::string task;
  std::filesystem::path project;
  std::string brain;
  model::AgentName agent = model::AgentName::Claude;
  Status status = Status::DryRun;
  std::size_t files_changed = 0;
  std::optional<TestSummary> tests;
  bool retried = false;
  std::optional<std::filesystem::path> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> receipt;
  // The agent's final message, cut at 600 bytes.
  std::optional<std::string> summary;
  // Why the plan's test command was refused, cut at 200 bytes.
  std::optional<std::string> unverified;
  plan::Plan plan;
  std::optional<std::string> command;
  std::optional<limits::LimitEvent> limit;
  std::optional<std::string> task_id;
  std::optional<routing::Route> route;
  std::vector<turns::TurnRecord> turns;
  std::optional<run_guard::CommitGuard> commit_guard;

  // Completes the report from the agent run: status, tests, files changed,
  // retried, summary, limit and commit guard, then appends the run's turns.
  [[nodiscard]] Report finished(run::Outcome outcome) &&;
  // Appends each record stamped with this report's id and task id, numbered
  // on from the turns already held.
  void add_turns(std::optional<turns::TurnRecord> record);
  void add_turns(std::vector<turns::TurnRecord> records);

  // "done, 2 files changed, tests pass", "dry run, nothing ran", ...
  [[nodiscard]] std::string one_line() const;
  // The one thing the user should do next, at the command line.
  [[nodiscard]] std::string next_step() const;
  // The same in the window, which has no flags: it names the window's controls.
  [[nodiscard]] std::string window_next_step() const;

  bool operator==(const Report&) const = default;
};

// The path's last component as text (invalid UTF-8 replaced); the whole
// path as displayed when it has none ("/", "", "a/..").
[[nodiscard]] std::string name(const std::filesystem::path& path);

// All 21 keys in field order, null for absent values.
void to_json(nlohmann::ordered_json& out, const TestSummary& tests);
void to_json(nlohmann::ordered_json& out, const Report& report);
// The report as one line of compact JSON.
[[nodiscard]] std::string to_compact_json(const Report& report);

// Keys in any order, unknown keys ignored; a missing optional key reads as
// null and a missing `turns` as no turns.
[[nodiscard]] Result<Report> read_report(const nlohmann::json& value);
// A whole text holding exactly one report object, white space around it.
[[nodiscard]] Result<Report> parse_report(std::string_view text);

}  // namespace corvandel::dot::report
