// JSON forms of automation definitions, automations and runs.
#include "core/automation/automations/records.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::automations {
namespace {

using nlohmann::ordered_json;

// In the order of the enums' values.
constexpr std::array<std::string_view, 8> kStatusWords = {"queued",    "running",     "exited",    "failed",
                                                          "timedOut",  "outputLimit", "cancelled", "interrupted"};
// The position of a word is the number of its enum value, for writing and for reading. Inserting
// or reordering words without the same change in the enum would give stored runs another meaning.
constexpr std::array<std::string_view, 3> kTriggerWords = {"manual", "schedule", "github"};
// read_execution picks the variant by the index in this list, with agent at 0, while to_json
// writes the words out itself; both places must agree.
constexpr std::array<std::string_view, 2> kExecutionKinds = {"agent", "command"};

// The match is exact and case-sensitive, and the index is cast straight to the enum, so T must
// number its values from 0 in table order. In the status words "failed" is at index 3 and gives
// the status with value 3.
template <class T, std::size_t N>
std::optional<T> from_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<T>(i);
  }
  return std::nullopt;
}

// The index of the word becomes the status, which relies on the table having the enum's order. A
// failed lookup is returned as an error, not turned into a default status.
Result<RunStatus> read_status(const nlohmann::json& value) {
  return static_cast<RunStatus>(TRY(util::read_variant_index(value, kStatusWords)));
}

Result<RunTrigger> read_run_trigger(const nlohmann::json& value) {
  return static_cast<RunTrigger>(TRY(util::read_variant_index(value, kTriggerWords)));
}

// A missing value is written as an explicit null, so a run's JSON has the same keys whatever state
// the run is in.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Expects the fields without "kind", which read_execution has removed. With it still present, the
// refusal of unknown keys at the end would reject every agent execution.
Result<Execution::Agent> read_agent(const nlohmann::json& fields) {
  auto reader = TRY(util::ObjectReader::open(fields, "struct variant Execution::Agent"));
  Execution::Agent agent{TRY(reader.required<std::string>("revisionId"))};
  TRY(reader.finish_deny_unknown());
  return agent;
}

Result<Execution::Command> read_command(const nlohmann::json& fields) {
  auto reader = TRY(util::ObjectReader::open(fields, "struct variant Execution::Command"));
  Execution::Command command;
  command.program = TRY(reader.required<std::string>("program"));
  command.args = TRY(reader.required<std::vector<std::string>>("args"));
  TRY(reader.finish_deny_unknown());
  return command;
}

}  // namespace

// at() throws when the value lies beyond the table, so a status added to the enum without a word
// fails here instead of reading past the end.
std::string_view status_word(RunStatus status) { return kStatusWords.at(static_cast<std::size_t>(status)); }

std::optional<RunStatus> run_status_from_word(std::string_view word) {
  return from_word<RunStatus>(kStatusWords, word);
}

// Queue queries spell out the same two states as 'queued' and 'running'. A further active state
// would have to be added there as well, or it would not count towards the limits.
bool is_active(RunStatus status) { return status == RunStatus::Queued || status == RunStatus::Running; }

std::string_view trigger_word(RunTrigger trigger) { return kTriggerWords.at(static_cast<std::size_t>(trigger)); }

std::optional<RunTrigger> run_trigger_from_word(std::string_view word) {
  return from_word<RunTrigger>(kTriggerWords, word);
}

// The tag stands beside the variant's own fields in one flat object, which is the form
// read_execution takes apart again. An execution that is not an agent is taken to be a command,
// and that pointer is used without a test.
void to_json(ordered_json& out, const Execution& execution) {
  out = ordered_json::object();
  if (const auto* agent = execution.agent()) {
    out["kind"] = "agent";
    out["revisionId"] = agent->revision_id;
  } else {
    const auto& command = *execution.command();
    out["kind"] = "command";
    out["program"] = command.program;
    out["args"] = command.args;
  }
}

// The keys must match those of read_automation_config: it refuses unknown ones, so a key added
// only here would make every newly stored config unreadable. ordered_json keeps them in the order
// written.
void to_json(ordered_json& out, const AutomationConfig& config) {
  out = ordered_json::object();
  out["name"] = config.name;
  out["execution"] = config.execution;
  out["request"] = config.request;
  out["intervalMinutes"] = config.interval_minutes;
  out["firstRunAt"] = config.first_run_at;
  out["timeoutMinutes"] = config.timeout_minutes;
  out["enabled"] = config.enabled;
  out["trigger"] = config.trigger;
  out["fork"] = config.fork;
  out["postTo"] = config.post_to;
}

void to_json(ordered_json& out, const Automation& automation) {
  out = ordered_json::object();
  out["id"] = automation.id;
  out["workspace"] = automation.workspace;
  out["version"] = automation.version;
  out["config"] = automation.config;
  out["nextRunAt"] = automation.next_run_at;
  out["deleted"] = automation.deleted;
}

// This is the text kept in the record column of a run. It contains the whole automation and task
// revision as they were at queueing, so a run can be read back without looking at either table.
void to_json(ordered_json& out, const AutomationRun& run) {
  out = ordered_json::object();
  out["id"] = run.id;
  out["automation"] = run.automation;
  // Stays null for a run that executes a plain command, as only agent executions get a revision.
  out["revision"] = run.revision ? workflows::task_revision_json(*run.revision) : ordered_json(nullptr);
  out["trigger"] = trigger_word(run.trigger);
  out["scheduledAt"] = run.scheduled_at;
  out["missedCount"] = run.missed_count;
  out["status"] = status_word(run.status);
  out["startedAt"] = or_null(run.started_at);
  out["finishedAt"] = or_null(run.finished_at);
  out["exitCode"] = or_null(run.exit_code);
  out["error"] = util::text_or_null(run.error);
  out["stdout"] = run.stdout_text;
  out["stderr"] = run.stderr_text;
  out["worktree"] = util::text_or_null(run.worktree);
  out["branch"] = util::text_or_null(run.branch);
  out["baseHead"] = util::text_or_null(run.base_head);
  out["changes"] = run.changes;
  out["changesTruncated"] = run.changes_truncated;
  out["read"] = run.read;
  out["cancelRequested"] = run.cancel_requested;
  out["triggerEvent"] = or_null(run.trigger_event);
}

std::string to_compact_json(const AutomationConfig& config) { return util::to_compact(ordered_json(config)); }

std::string to_compact_json(const Automation& automation) { return util::to_compact(ordered_json(automation)); }

std::string to_compact_json(const AutomationRun& run) { return util::to_compact(ordered_json(run)); }

// nlohmann::json keeps each object's keys sorted by byte.
nlohmann::json to_sorted_value(const Automation& automation) { return nlohmann::json(ordered_json(automation)); }

// Going through ordered_json reuses the one to_json above; the conversion then sorts the nested
// objects too. The compact text of a run starts with "id", the sorted value with "automation".
nlohmann::json to_sorted_value(const AutomationRun& run) { return nlohmann::json(ordered_json(run)); }

// The tag is read first to choose the variant, then a copy without it goes to that variant's
// reader. Fields of the other variant, such as "program" on an agent, are therefore refused as
// unknown.
Result<Execution> read_execution(const nlohmann::json& value) {
  auto kind = TRY(util::read_tag(value, "internally tagged enum Execution", "kind", kExecutionKinds));
  const nlohmann::json fields = util::without_key(value, "kind");
  if (kind == 0) return Execution{TRY(read_agent(fields))};
  return Execution{TRY(read_command(fields))};
}

// Checks names and types of the fields but not whether the values make sense; that is left to
// validate(), which queueing calls separately.
Result<AutomationConfig> read_automation_config(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct AutomationConfig"));
  AutomationConfig config;
  config.name = TRY(reader.required<std::string>("name"));
  config.execution = TRY(reader.required("execution", read_execution));
  config.request = TRY(reader.required<std::string>("request"));
  config.interval_minutes = TRY(reader.required<std::uint32_t>("intervalMinutes"));
  config.first_run_at = TRY(reader.required<std::int64_t>("firstRunAt"));
  config.timeout_minutes = TRY(reader.required<std::uint32_t>("timeoutMinutes"));
  config.enabled = TRY(reader.required<bool>("enabled"));
  // The trigger, fork settings and post targets may be absent, and the config then keeps its
  // defaults. Definitions stored without these keys thus remain readable.
  auto trigger = TRY(reader.optional("trigger", github_trigger::read_trigger));
  if (trigger) config.trigger = std::move(*trigger);
  auto fork = TRY(reader.optional("fork", fork_policy::read_fork_settings));
  if (fork) config.fork = *fork;
  auto post_to = TRY(reader.optional<std::vector<std::string>>("postTo"));
  if (post_to) config.post_to = std::move(*post_to);
  TRY(reader.finish_deny_unknown());
  return config;
}

// Does not ask the reader to refuse unknown keys, unlike the config nested inside it, which
// remains strict.
Result<Automation> read_automation(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Automation"));
  Automation automation;
  automation.id = TRY(reader.required<std::string>("id"));
  automation.workspace = TRY(reader.required<std::string>("workspace"));
  automation.version = TRY(reader.required<std::int64_t>("version"));
  automation.config = TRY(reader.required("config", read_automation_config));
  automation.next_run_at = TRY(reader.required<std::int64_t>("nextRunAt"));
  automation.deleted = TRY(reader.required<bool>("deleted"));
  return automation;
}

// The counterpart of the run's to_json. Fields that are null until the run has started or ended,
// or that depend on the kind of run, are read as optional; a missing required key or an unreadable
// nested automation fails the whole run.
Result<AutomationRun> read_automation_run(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct AutomationRun"));
  AutomationRun run;
  run.id = TRY(reader.required<std::string>("id"));
  run.automation = TRY(reader.required("automation", read_automation));
  run.revision = TRY(reader.optional("revision", workflows::read_task_revision));
  run.trigger = TRY(reader.required("trigger", read_run_trigger));
  run.scheduled_at = TRY(reader.required<std::int64_t>("scheduledAt"));
  run.missed_count = TRY(reader.required<std::uint64_t>("missedCount"));
  run.status = TRY(reader.required("status", read_status));
  run.started_at = TRY(reader.optional<std::int64_t>("startedAt"));
  run.finished_at = TRY(reader.optional<std::int64_t>("finishedAt"));
  run.exit_code = TRY(reader.optional<std::int32_t>("exitCode"));
  run.error = TRY(reader.optional<std::string>("error"));
  run.stdout_text = TRY(reader.required<std::string>("stdout"));
  run.stderr_text = TRY(reader.required<std::string>("stderr"));
  run.worktree = TRY(reader.optional<std::string>("worktree"));
  run.branch = TRY(reader.optional<std::string>("branch"));
  run.base_head = TRY(reader.optional<std::string>("baseHead"));
  run.changes = TRY(reader.required<std::string>("changes"));
  run.changes_truncated = TRY(reader.required<bool>("changesTruncated"));
  run.read = TRY(reader.required<bool>("read"));
  run.cancel_requested = TRY(reader.required<bool>("cancelRequested"));
  run.trigger_event = TRY(reader.optional("triggerEvent", github_trigger::read_github_event));
  return run;
}

// Text that is not valid JSON and JSON of the wrong shape both come back as an error, with no
// partly filled config.
Result<AutomationConfig> parse_automation_config(std::string_view text) {
  return read_automation_config(TRY(util::parse_strict(text)));
}

Result<Automation> parse_automation(std::string_view text) { return read_automation(TRY(util::parse_strict(text))); }

Result<AutomationRun> parse_automation_run(std::string_view text) {
  return read_automation_run(TRY(util::parse_strict(text)));
}

}  // namespace corvandel::automations
