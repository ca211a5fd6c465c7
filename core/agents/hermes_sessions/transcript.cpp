/*
 * Turns a session's exported JSON-lines transcript into a list of user and assistant messages.
 * path_for() builds the file name from a checked id, load() reads the text, and parse_messages()
 * cuts it into lines. Each line is parsed by itself, tested by belongs_to() and handed to
 * push_message(), which drops whatever has no usable role or text. Unusable lines are passed over
 * silently, so parsing has no error result.
 */
#include "core/agents/hermes_sessions/transcript.h"

#include <nlohmann/json.hpp>

#include "core/agents/hermes_config/hermes_config.h"
#include "core/agents/hermes_sessions/transcript_parts.h"
#include "core/base/util/json.h"
#include "core/base/util/read_file.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"

namespace corvandel::hermes_sessions::transcript {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMessageCap = 2000;

// Null means there is no such key or `value` is not an object. A key holding JSON null still gives
// a pointer, a difference belongs_to() relies on.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

const util::Regex& session_id_pattern() {
  // A function-local static: compiled once, safely under concurrent first use.
  static const util::Regex pattern =
      util::Regex::compile_builtin(R"(^\d{8}_\d{6}_[0-9a-z]+$)", "valid hermes session id pattern");
  return pattern;
}

std::optional<model::Role> role_of(const json& candidate) {
  const std::string* role = string_member(candidate, "role");
  // "type" is consulted only when "role" is missing or not a string. A record with role "tool" and
  // type "user" is therefore dropped, since its role has already decided.
  if (role == nullptr) role = string_member(candidate, "type");
  if (role == nullptr) return std::nullopt;
  if (*role == "user") return model::Role::User;
  if (*role == "assistant") return model::Role::Assistant;
  return std::nullopt;
}

bool is_text_part(const json& part) {
  const std::string* type = string_member(part, "type");
  return type == nullptr || *type == "text";
}

void parse_line(std::string_view line, std::string_view session_id, std::vector<model::HandoffMessage>& messages) {
  auto record = util::parse_strict(line);
  if (!record || !record->is_object() || !belongs_to(*record, session_id)) return;
  // A record may wrap several messages in an array or be a message itself. The session test above
  // applies to the record only; wrapped messages are not tested again.
  const json* inner = member(*record, "messages");
  if (inner != nullptr && inner->is_array()) {
    for (const json& candidate : *inner) push_message(candidate, messages);
  } else {
    push_message(*record, messages);
  }
}

}  // namespace

bool is_valid_session_id(std::string_view id) { return session_id_pattern().is_match(id); }

std::optional<fs::path> path_for(const fs::path& config_dir, std::string_view id) {
  // The check comes before the id is joined to the path, since the pattern leaves no room for
  // slashes or dots.
  if (!is_valid_session_id(id)) return std::nullopt;
  return config_dir / "hermes" / "transcripts" / (std::string(id) + ".jsonl");
}

// A transcript grows with its session.
Result<std::optional<std::string>> load(const fs::path& path) {
  return hermes_config::read_text(path, util::kLargeFileLimit);
}

std::vector<model::HandoffMessage> parse_messages(std::string_view text, std::string_view session_id) {
  std::vector<model::HandoffMessage> messages;
  size_t start = 0;
  // A final line feed adds no empty last line: for "a\n" `start` becomes 2, the size, and the loop
  // ends.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    parse_line(line, session_id, messages);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return messages;
}

bool belongs_to(const json& record, std::string_view session_id) {
  for (const char* key : {"session_id", "sessionId", "session", "conversation_id"}) {
    const json* value = member(record, key);
    if (value == nullptr) continue;
    // The first key present settles the matter, even with an unusable value: a null "session_id"
    // lets the record through, whatever "session" holds.
    if (!value->is_string()) return true;
    return value->get_ref<const std::string&>() == session_id;
  }
  return true;
}

void push_message(const json& candidate, std::vector<model::HandoffMessage>& messages) {
  auto role = role_of(candidate);
  if (!role) return;
  const json* content = member(candidate, "content");
  std::string text = content != nullptr ? content_text(*content) : std::string();
  // This is a view into `text`, which must stay alive until the shortened copy is made below.
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return;
  messages.push_back({*role, util::truncate(trimmed, kMessageCap)});
}

std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  // A flag rather than a test for empty `out`, so an empty first part still gets its separator:
  // parts "" and "a" give "\na".
  bool first = true;
  for (const json& part : content) {
    const std::string* text = string_member(part, "text");
    if (text == nullptr || !is_text_part(part)) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace corvandel::hermes_sessions::transcript
