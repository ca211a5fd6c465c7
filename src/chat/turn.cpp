/*
 * Reads chat turns and Claude profiles from JSON and writes a run's events as compact JSON text. A
 * record may be an object or an array of its values in a fixed order; an array is checked for
 * length, turned into an object and read by the same function, so both forms follow the same field
 * rules. Each event is one object that starts with its "kind".
 */
#include "src/chat/turn.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_compact.h"
#include "core/base/util/json_read.h"

namespace corvandel::chat {

namespace {

using nlohmann::json;

// Reads an array of values as the object with these keys would be read:
// missing trailing elements are absent.
json array_as_object(const json& values, const std::vector<const char*>& keys) {
  json object = json::object();
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) object[keys[i]] = values[i];
  return object;
}

// Checks the lower limit only; array_as_object leaves out whatever follows the last key.
Result<void> require_elements(const json& values, std::size_t count, std::string_view record) {
  if (values.size() >= count) return {};
  return fail("invalid length " + std::to_string(values.size()) + ", expected " + std::string(record) + " with " +
              std::to_string(count) + " elements");
}

// The order is part of the array format: ["p1", "Work", "/opt/claude"] reads as id, name and
// executablePath. Moving a key changes the meaning of arrays already in use.
const std::vector<const char*> kProfileKeys = {"id", "name", "executablePath", "args", "configDir"};
const std::vector<const char*> kTurnKeys = {"runId", "agent",  "cwd",   "prompt",        "resume",
                                            "model", "mode",   "recap", "claudeProfile", "chatId"};

Result<ClaudeProfile> read_profile_object(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct ClaudeProfile"));
  ClaudeProfile profile;
  profile.id = TRY(r.required<std::string>("id"));
  profile.name = TRY(r.required<std::string>("name"));
  profile.executable_path = TRY(r.required<std::string>("executablePath"));
  profile.args = TRY(r.optional<std::vector<std::string>>("args")).value_or(std::vector<std::string>{});
  profile.config_dir = TRY(r.optional<std::string>("configDir"));
  return profile;
}

Result<ChatTurn> read_turn_object(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct ChatTurn"));
  ChatTurn turn;
  turn.run_id = TRY(r.required<std::string>("runId"));
  turn.agent = TRY(r.required<std::string>("agent"));
  turn.cwd = TRY(r.required<std::string>("cwd"));
  turn.prompt = TRY(r.required<std::string>("prompt"));
  turn.resume = TRY(r.optional<std::string>("resume"));
  turn.model = TRY(r.optional<std::string>("model"));
  turn.mode = TRY(r.optional<std::string>("mode"));
  turn.recap = TRY(r.optional<std::string>("recap"));
  // Goes through read_claude_profile, so the profile may be an array even when the turn is an
  // object.
  turn.claude_profile = TRY(r.optional("claudeProfile", read_claude_profile));
  turn.chat_id = TRY(r.optional<std::string>("chatId"));
  return turn;
}

// Only the text is escaped; kind is copied as it is and must need no escaping.
std::string text_event(std::string_view kind, std::string_view text) {
  std::string out;
  // With "stderr" as kind, the fixed parts and the quotes around the text take 27 characters, so a
  // text without escapes fits without growing the buffer.
  out.reserve(text.size() + 32);
  out.append("{\"kind\":\"").append(kind).append("\",\"line\":");
  util::append_json_string(out, text);
  out.push_back('}');
  return out;
}

}  // namespace

Result<ClaudeProfile> read_claude_profile(const json& value) {
  if (!value.is_array()) return read_profile_object(value);
  // Three covers the required fields; args and configDir may be left off the end.
  TRY(require_elements(value, 3, "struct ClaudeProfile"));
  return read_profile_object(array_as_object(value, kProfileKeys));
}

Result<ChatTurn> read_chat_turn(const json& value) {
  if (!value.is_array()) return read_turn_object(value);
  // Seven reaches as far as "mode", so an array needs a place for "resume", "model" and "mode",
  // which an object may omit. Only "recap", "claudeProfile" and "chatId" can be left off.
  TRY(require_elements(value, 7, "struct ChatTurn"));
  return read_turn_object(array_as_object(value, kTurnKeys));
}

namespace events {

std::string started(std::uint32_t pid, const std::optional<std::string>& model) {
  nlohmann::ordered_json event = {{"kind", "started"}, {"pid", pid}};
  event["model"] = model ? nlohmann::ordered_json(*model) : nullptr;
  return util::to_compact(event);
}

std::string line(std::string_view text) { return text_event("line", text); }

std::string stderr_line(std::string_view text) { return text_event("stderr", text); }

std::string notice(std::string_view text) {
  return util::to_compact(nlohmann::ordered_json{{"kind", "notice"}, {"text", text}});
}

std::string exit(std::optional<int> code, bool cancelled, const std::optional<limits::LimitEvent>& limit) {
  nlohmann::ordered_json event = {{"kind", "exit"}};
  // Null when there is no exit status, as for an agent ended by a signal, so it stays distinct
  // from the code 0.
  event["code"] = code ? nlohmann::ordered_json(*code) : nullptr;
  event["cancelled"] = cancelled;
  nlohmann::ordered_json limit_json;
  limits::to_json(limit_json, limit);
  event["limit"] = std::move(limit_json);
  return util::to_compact(event);
}

}  // namespace events

}  // namespace corvandel::chat
