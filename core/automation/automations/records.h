// Automation definitions, stored automations and their runs, with the one
// JSON form that the store, the desktop and the agent tools share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/fork_policy/fork_policy.h"
#include "core/automation/github_trigger/github_trigger.h"
#include "core/base/util/error.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations {

// What every run of an automation executes.
struct Execution {
  // A saved task revision, run by its agent.
  struct Agent {
    std::string revision_id;
    bool operator==(const Agent&) const = default;
  };
  // An executable (an absolute path) with its arguments.
  struct Command {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Command&) const = default;
  };

  std::variant<Agent, Command> value;

  const Agent* agent() const { return std::get_if<Agent>(&value); }
  const Command* command() const { return std::get_if<Command>(&value); }
  bool operator==(const Execution&) const = default;
};

// The definition the user edits.
struct AutomationConfig {
  std::string name;
  Execution execution;
  // Handed to every run; may be empty.
  std::string request;
  std::uint32_t interval_minutes = 0;
  // Unix milliseconds: the schedule's anchor.
  std::int64_t first_run_at = 0;
  std::uint32_t timeout_minutes = 0;
  bool enabled = false;
  github_trigger::Trigger trigger;
  fork_policy::ForkSettings fork;
  // Chat relay channels told about every finished run.
  std::vector<std::string> post_to;

  // Success, or the message of the first rule the definition breaks.
  [[nodiscard]] Result<void> validate() const;
  bool operator==(const AutomationConfig&) const = default;
};

// A stored definition.
struct Automation {
  std::string id;
  // The project folder.
  std::string workspace;
  std::int64_t version = 0;
  AutomationConfig config;
  // Unix milliseconds: the next interval run or GitHub check.
  std::int64_t next_run_at = 0;
  bool deleted = false;

  bool operator==(const Automation&) const = default;
};

enum class RunStatus { Queued, Running, Exited, Failed, TimedOut, OutputLimit, Cancelled, Interrupted };
enum class RunTrigger { Manual, Schedule, Github };

// "queued", "running", "exited", "failed", "timedOut", "outputLimit",
// "cancelled", "interrupted".
std::string_view status_word(RunStatus status);
std::optional<RunStatus> run_status_from_word(std::string_view word);
// Queued and running; every other status is final.
bool is_active(RunStatus status);
// "manual", "schedule", "github".
std::string_view trigger_word(RunTrigger trigger);
std::optional<RunTrigger> run_trigger_from_word(std::string_view word);

// One run, from queueing to its final status.
struct AutomationRun {
  std::string id;
  // The automation as it stood when the run was queued.
  Automation automation;
  // Copied when queued; none for commands.
  std::optional<workflows::TaskRevision> revision;
  RunTrigger trigger = RunTrigger::Manual;
  // Unix milliseconds.
  std::int64_t scheduled_at = 0;
  std::uint64_t missed_count = 0;
  RunStatus status = RunStatus::Queued;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  // "stdout" and "stderr" in JSON.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> base_head;
  std::string changes;
  bool changes_truncated = false;
  bool read = false;
  bool cancel_requested = false;
  std::optional<github_trigger::GithubEvent> trigger_event;

  bool operator==(const AutomationRun&) const = default;
};

// Writers: every key in declaration order, null for an absent value; an
// execution writes "kind" first.
void to_json(nlohmann::ordered_json& out, const Execution& execution);
void to_json(nlohmann::ordered_json& out, const AutomationConfig& config);
void to_json(nlohmann::ordered_json& out, const Automation& automation);
void to_json(nlohmann::ordered_json& out, const AutomationRun& run);
[[nodiscard]] std::string to_compact_json(const AutomationConfig& config);
[[nodiscard]] std::string to_compact_json(const Automation& automation);
[[nodiscard]] std::string to_compact_json(const AutomationRun& run);

// The values the agent tools list: the same keys, each object's keys in
// ascending byte order.
[[nodiscard]] nlohmann::json to_sorted_value(const Automation& automation);
[[nodiscard]] nlohmann::json to_sorted_value(const AutomationRun& run);

// Readers. A definition and an execution refuse keys they do not list (the
// error names the key and lists the record's keys); an automation and a
// run skip them. Missing required keys, wrong types and numbers out of
// their type's range are refused, naming the key.
[[nodiscard]] Result<Execution> read_execution(const nlohmann::json& value);
[[nodiscard]] Result<AutomationConfig> read_automation_config(const nlohmann::json& value);
[[nodiscard]] Result<Automation> read_automation(const nlohmann::json& value);
[[nodiscard]] Result<AutomationRun> read_automation_run(const nlohmann::json& value);
// A whole text holding one record; a key given twice at any depth is
// refused ("duplicate field `k`").
[[nodiscard]] Result<AutomationConfig> parse_automation_config(std::string_view text);
[[nodiscard]] Result<Automation> parse_automation(std::string_view text);
[[nodiscard]] Result<AutomationRun> parse_automation_run(std::string_view text);

}  // namespace corvandel::automations
