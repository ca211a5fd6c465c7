// JSON forms of the store's records.
#include <fmt/core.h>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/work/workflows/workflows.h"
#include "core/work/workflows/workflows_internal.h"

namespace corvandel::workflows {
namespace {

using nlohmann::ordered_json;

Error wrong_length(std::size_t size, std::string_view expected) {
  return Error::msg(fmt::format("invalid length {}, expected {}", size, expected));
}

// An element of an array-form record, with its index named on failure.
template <class Read>
auto element(const nlohmann::json& array, std::size_t index, Read&& read) -> decltype(read(array[0])) {
  auto value = read(array[index]);
  if (!value) return fail(std::move(value).error().context(fmt::format("element {}", index)));
  return value;
}

Result<TaskConfig> read_config_array(const nlohmann::json& value) {
  if (value.size() != 4 && value.size() != 5) return fail(wrong_length(value.size(), "struct TaskConfig with 4 or 5 elements"));
  TaskConfig config;
  config.name = TRY(element(value, 0, util::read_json_value<std::string>));
  config.agent = TRY(element(value, 1, model::read_agent_name));
  config.instructions = TRY(element(value, 2, util::read_json_value<std::string>));
  config.files = TRY(element(value, 3, util::read_json_value<std::vector<std::string>>));
  if (value.size() == 5) config.skills = TRY(element(value, 4, util::array_of(catalog::read_skill_reference)));
  return config;
}

Result<NativeTaskSession> read_native_array(const nlohmann::json& value) {
  if (value.size() != 4) return fail(wrong_length(value.size(), "struct NativeTaskSession with 4 elements"));
  NativeTaskSession session;
  session.agent = TRY(element(value, 0, model::read_agent_name));
  session.id = TRY(element(value, 1, util::read_json_value<std::string>));
  session.cwd = TRY(element(value, 2, util::read_json_value<std::string>));
  session.native_path = TRY(element(value, 3, util::read_json_value<std::string>));
  return session;
}

}  // namespace

std::string_view status_word(RunStatus status) {
  switch (status) {
    case RunStatus::Launching: return "launching";
    case RunStatus::Running: return "running";
    case RunStatus::Exited: return "exited";
    case RunStatus::LaunchFailed: return "launchFailed";
  }
  return "launching";
}

ordered_json task_config_json(const TaskConfig& config) {
  ordered_json out = ordered_json::object();
  out["name"] = config.name;
  out["agent"] = config.agent;
  out["instructions"] = config.instructions;
  out["files"] = config.files;
  ordered_json skills = ordered_json::array();
  for (const auto& skill : config.skills) skills.push_back(catalog::skill_reference_json(skill));
  out["skills"] = std::move(skills);
  return out;
}

Result<TaskConfig> read_task_config(const nlohmann::json& value) {
  if (value.is_array()) return read_config_array(value);
  auto reader = TRY(util::ObjectReader::open(value, "struct TaskConfig"));
  TaskConfig config;
  config.name = TRY(reader.required<std::string>("name"));
  config.agent = TRY(reader.required("agent", model::read_agent_name));
  config.instructions = TRY(reader.required<std::string>("instructions"));
  config.files = TRY(reader.required<std::vector<std::string>>("files"));
  // Missing means none; null is a wrong type like any other.
  auto skills = TRY(reader.nullable("skills", util::array_of(catalog::read_skill_reference)));
  if (skills.is_null()) return fail(util::json_invalid_type(nullptr, "a sequence").context("field `skills`"));
  if (skills.has_value()) config.skills = std::move(skills.value());
  TRY(reader.finish_deny_unknown());
  return config;
}

ordered_json task_revision_json(const TaskRevision& revision) {
  ordered_json out = ordered_json::object();
  out["taskId"] = revision.task_id;
  out["revisionId"] = revision.revision_id;
  out["version"] = revision.version;
  out["createdAt"] = revision.created_at;
  out["config"] = task_config_json(revision.config);
  return out;
}

Result<TaskRevision> read_task_revision(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct TaskRevision"));
  TaskRevision revision;
  revision.task_id = TRY(reader.required<std::string>("taskId"));
  revision.revision_id = TRY(reader.required<std::string>("revisionId"));
  revision.version = TRY(reader.required<std::int64_t>("version"));
  revision.created_at = TRY(reader.required<std::int64_t>("createdAt"));
  revision.config = TRY(reader.required("config", read_task_config));
  return revision;
}

ordered_json task_run_json(const TaskRun& run) {
  ordered_json out = ordered_json::object();
  out["id"] = run.id;
  out["revision"] = task_revision_json(run.revision);
  out["sessionId"] = run.session_id;
  out["request"] = run.request;
  out["status"] = status_word(run.status);
  out["createdAt"] = run.created_at;
  out["finishedAt"] = run.finished_at ? ordered_json(*run.finished_at) : ordered_json(nullptr);
  out["exitCode"] = run.exit_code ? ordered_json(*run.exit_code) : ordered_json(nullptr);
  out["error"] = util::text_or_null(run.error);
  out["nativeSession"] = run.native_session ? native_session_json(*run.native_session) : ordered_json(nullptr);
  out["resumeOf"] = util::text_or_null(run.resume_of);
  out["bindingError"] = util::text_or_null(run.binding_error);
  return out;
}

ordered_json native_session_json(const NativeTaskSession& session) {
  ordered_json out = ordered_json::object();
  out["agent"] = session.agent;
  out["id"] = session.id;
  out["cwd"] = session.cwd.string();
  out["nativePath"] = session.native_path.string();
  return out;
}

Result<NativeTaskSession> read_native_session(const nlohmann::json& value) {
  if (value.is_array()) return read_native_array(value);
  auto reader = TRY(util::ObjectReader::open(value, "struct NativeTaskSession"));
  NativeTaskSession session;
  session.agent = TRY(reader.required("agent", model::read_agent_name));
  session.id = TRY(reader.required<std::string>("id"));
  session.cwd = TRY(reader.required<std::string>("cwd"));
  session.native_path = TRY(reader.required<std::string>("nativePath"));
  TRY(reader.finish_deny_unknown());
  return session;
}

}  // namespace corvandel::workflows
