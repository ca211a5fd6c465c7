// JSON forms of the store's records.
#include <fmt/core.h>

#include "core/base/util/json.h"
#include "core/base/util/json_quick.h"
#include "core/base/util/json_read.h"
#include "core/work/workflows/workflows.h"
#include "core/work/workflows/workflows_internal.h"

namespace corvandel::workflows {
namespace {

using nlohmann::ordered_json;

// For three elements in a configuration the text is "invalid length 3, expected struct TaskConfig
// with 4 or 5 elements".
Error wrong_length(std::size_t size, std::string_view expected) {
  return Error::msg(fmt::format("invalid length {}, expected {}", size, expected));
}

// An element of an array-form record, with its index named on failure.
template <class Read>
auto element(const nlohmann::json& array, std::size_t index, Read&& read) -> decltype(read(array[0])) {
  // Does not check the index, so callers must compare the array's size first, as both array
  // readers below do.
  auto value = read(array[index]);
  if (!value) return fail(std::move(value).error().context(fmt::format("element {}", index)));
  return value;
}

// The array form carries no keys, so position alone gives the meaning: name, agent, instructions,
// files, then skills. With four elements skills stays empty, as it does when the object form lacks
// that key.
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

// All four elements are required, in the order native_session_json writes its keys. Only types and
// the agent name are checked; NativeTaskSession::validate holds the rules for the id and the
// paths.
Result<NativeTaskSession> read_native_array(const nlohmann::json& value) {
  if (value.size() != 4) return fail(wrong_length(value.size(), "struct NativeTaskSession with 4 elements"));
  NativeTaskSession session;
  session.agent = TRY(element(value, 0, model::read_agent_name));
  session.id = TRY(element(value, 1, util::read_json_value<std::string>));
  session.cwd = TRY(element(value, 2, util::read_json_value<std::string>));
  session.native_path = TRY(element(value, 3, util::read_json_value<std::string>));
  return session;
}

// The stored texts of task configurations and native sessions are read
// in place, with no JSON value in between, when they have the shape this
// store writes: every run listed reads one of each. Anything else (the
// array form, an unknown or repeated key, a value of another type) gives
// up, and the text is read the ordinary way, which words the failure.
namespace in_place {

using util::json_quick::Fields;
using util::json_quick::Reader;

// An unknown agent word gives up like a wrong type, leaving out unchanged, so that the ordinary
// reader can word the error.
bool read_agent(Reader& in, model::AgentName& out) {
  std::string word;
  if (!in.read_text(word)) return false;
  const auto agent = model::agent_by_id(word);
  if (agent) out = *agent;
  return agent.has_value();
}

// Each element still passes through a JSON value, because catalog::read_skill_reference takes one;
// the rest of the configuration is read without. One bad element makes the whole read give up.
bool read_skills(Reader& in, std::vector<catalog::SkillReference>& out) {
  out.clear();
  return in.read_elements([&] {
    nlohmann::json value;
    if (!in.read_json(value)) return false;
    auto skill = catalog::read_skill_reference(value);
    if (skill) out.push_back(std::move(*skill));
    // Moving out of *skill does not empty the Result itself, so has_value() still tells whether
    // the element was read.
    return skill.has_value();
  });
}

// Each enumerator is the index of its key in kConfigNames, so both lists must change together. The
// last one, kConfigMembers, is the array's size and also stands for "no such key" in the switch
// below.
enum ConfigMember : std::size_t { kConfigName, kConfigAgent, kConfigInstructions, kConfigFiles, kConfigSkills, kConfigMembers };
constexpr std::array<std::string_view, kConfigMembers> kConfigNames = {"name", "agent", "instructions", "files",
                                                                        "skills"};

// Must accept only texts that read_task_config would accept with the same result, because
// read_task_config_text returns this value without a second check. Giving up costs only time, as
// the text is then parsed again from its start.
std::optional<TaskConfig> task_config(std::string_view text) {
  Reader in(text);
  Fields members(kConfigNames);
  TaskConfig config;
  const bool read = in.read_members([&](const std::string& key) {
    // An unknown or repeated key yields no index, value_or turns that into kConfigMembers, and the
    // default branch stops the read. Keys may come in any order, since the index and not the
    // position picks the field.
    switch (members.take(key).value_or(kConfigMembers)) {
      case kConfigName: return in.read_text(config.name);
      case kConfigAgent: return read_agent(in, config.agent);
      case kConfigInstructions: return in.read_text(config.instructions);
      case kConfigFiles: return in.read_texts(config.files);
      case kConfigSkills: return read_skills(in, config.skills);
      default: return false;
    }
  });
  // skills is left out of the required keys, so a text without it still reads here, with no
  // skills. The at_end check refuses text that follows the closing brace.
  if (!read || !in.at_end() || !members.seen_all({kConfigName, kConfigAgent, kConfigInstructions, kConfigFiles})) {
    return std::nullopt;
  }
  return config;
}

// Pairs with kNativeNames by index in the same way: "cwd" is at index 2, so kNativeCwd must be 2.
enum NativeMember : std::size_t { kNativeAgent, kNativeId, kNativeCwd, kNativePath, kNativeMembers };
constexpr std::array<std::string_view, kNativeMembers> kNativeNames = {"agent", "id", "cwd", "nativePath"};

// Goes through a string because the reader fills text, not paths; out changes only after a
// successful read.
bool read_path(Reader& in, std::filesystem::path& out) {
  std::string text;
  if (!in.read_text(text)) return false;
  out = std::move(text);
  return true;
}

// Works like task_config, except that all four keys are required. A partly filled session is
// dropped on failure, so a caller sees either a complete one or none.
std::optional<NativeTaskSession> native_session(std::string_view text) {
  Reader in(text);
  Fields members(kNativeNames);
  NativeTaskSession session;
  const bool read = in.read_members([&](const std::string& key) {
    switch (members.take(key).value_or(kNativeMembers)) {
      case kNativeAgent: return read_agent(in, session.agent);
      case kNativeId: return in.read_text(session.id);
      case kNativeCwd: return read_path(in, session.cwd);
      case kNativePath: return read_path(in, session.native_path);
      default: return false;
    }
  });
  if (!read || !in.at_end() || !members.seen_all({kNativeAgent, kNativeId, kNativeCwd, kNativePath})) {
    return std::nullopt;
  }
  return session;
}

}  // namespace in_place

}  // namespace

// begin_resumed_run writes 'launching' as a literal in its SQL, so changing that word here means
// changing it there too.
std::string_view status_word(RunStatus status) {
  switch (status) {
    case RunStatus::Launching: return "launching";
    case RunStatus::Running: return "running";
    case RunStatus::Exited: return "exited";
    case RunStatus::LaunchFailed: return "launchFailed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new status is not handled.
  return "launching";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text. skills is written even when empty, as [], although the readers accept its absence.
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
  // Has to follow the reads above, since a key counts as known once it has been asked for; a key
  // left over fails the whole configuration.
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

// Unlike read_task_config, this does not end with finish_deny_unknown, so an extra key beside
// "config" is not refused here, while one inside "config" is.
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

// Optional values are written as null and not left out, so the object has the same twelve keys for
// every run.
ordered_json task_run_json(const TaskRun& run) {
  ordered_json out = ordered_json::object();
  out["id"] = run.id;
  out["revision"] = task_revision_json(run.revision);
  out["sessionId"] = run.session_id;
  out["request"] = run.request;
  out["status"] = status_word(run.status);
  out["createdAt"] = run.created_at;
  out["finishedAt"] = run.finished_at ? ordered_json(*run.finished_at) : ordered_json(nullptr);
  // Tests whether a code is present, not its value: exit code 0 is written as 0, and null means
  // that none is recorded. Both branches are wrapped in ordered_json because the conditional
  // operator needs one common type.
  out["exitCode"] = run.exit_code ? ordered_json(*run.exit_code) : ordered_json(nullptr);
  out["error"] = util::text_or_null(run.error);
  out["nativeSession"] = run.native_session ? native_session_json(*run.native_session) : ordered_json(nullptr);
  out["resumeOf"] = util::text_or_null(run.resume_of);
  out["bindingError"] = util::text_or_null(run.binding_error);
  return out;
}

// record_native_binding stores this object as compact text, and in_place::native_session reads the
// same four keys back. A renamed or added key must be changed in both readers as well, since each
// refuses unknown keys.
ordered_json native_session_json(const NativeTaskSession& session) {
  ordered_json out = ordered_json::object();
  out["agent"] = session.agent;
  out["id"] = session.id;
  out["cwd"] = session.cwd.string();
  out["nativePath"] = session.native_path.string();
  return out;
}

// Reads the form only: a relative path or an empty id passes here and is refused later by
// NativeTaskSession::validate.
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

// An empty result from the quick read is not yet an error. For example, a text without "files"
// gives up there, is parsed in full, and then fails in read_task_config, which reports the missing
// field; an array-form text takes the same way and succeeds.
Result<TaskConfig> read_task_config_text(std::string_view text) {
  if (auto config = in_place::task_config(text)) return std::move(*config);
  auto value = TRY(util::parse_strict(text));
  return read_task_config(value);
}

// Follows the same two steps as read_task_config_text, so both readers must agree on each text
// that the quick one accepts.
Result<NativeTaskSession> read_native_session_text(std::string_view text) {
  if (auto session = in_place::native_session(text)) return std::move(*session);
  auto value = TRY(util::parse_strict(text));
  return read_native_session(value);
}

}  // namespace corvandel::workflows
