#include "src/chat/turn.h"

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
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

Result<void> require_elements(const json& values, std::size_t count, std::string_view record) {
  if (values.size() >= count) return {};
  return fail("invalid length " + std::to_string(values.size()) + ", expected " + std::string(record) + " with " +
              std::to_string(count) + " elements");
}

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
  turn.claude_profile = TRY(r.optional("claudeProfile", read_claude_profile));
  turn.chat_id = TRY(r.optional<std::string>("chatId"));
  return turn;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit of each byte of `block` that is a control character, '"' or
// '\\', and perhaps of bytes above one of those (a borrow only runs upwards
// from a byte that matches): the lowest bit set is always a true match.
std::uint64_t escape_marks(std::uint64_t block) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto below = [](std::uint64_t v, std::uint64_t bound) { return (v - kOnes * bound) & ~v & kHigh; };
  return below(block, 0x20) | below(block ^ (kOnes * '"'), 1) | below(block ^ (kOnes * '\\'), 1);
}

// The index of the first byte from `from` on that needs escaping (the
// size: none), eight bytes at a time: an agent's lines are long and mostly
// plain.
std::size_t next_to_escape(std::string_view text, std::size_t from) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + 8 <= text.size(); from += 8) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + from, sizeof block);
      if (const std::uint64_t marks = escape_marks(block)) {
        return from + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
  while (from < text.size() && !needs_escape(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

// A JSON string of valid UTF-8 text, escaped as nlohmann writes it.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = next_to_escape(text, 0); i < text.size(); i = next_to_escape(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    using namespace std::string_view_literals;
    switch (c) {
      case '"': out.append(R"(\")"sv); break;
      case '\\': out.append(R"(\\)"sv); break;
      case '\b': out.append(R"(\b)"sv); break;
      case '\f': out.append(R"(\f)"sv); break;
      case '\n': out.append(R"(\n)"sv); break;
      case '\r': out.append(R"(\r)"sv); break;
      case '\t': out.append(R"(\t)"sv); break;
      default:
        out.append(R"(\u00)"sv);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

std::string text_event(std::string_view kind, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  out.append("{\"kind\":\"").append(kind).append("\",\"line\":");
  append_string(out, text);
  out.push_back('}');
  return out;
}

}  // namespace

Result<ClaudeProfile> read_claude_profile(const json& value) {
  if (!value.is_array()) return read_profile_object(value);
  TRY(require_elements(value, 3, "struct ClaudeProfile"));
  return read_profile_object(array_as_object(value, kProfileKeys));
}

Result<ChatTurn> read_chat_turn(const json& value) {
  if (!value.is_array()) return read_turn_object(value);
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

std::string exit(std::optional<int> code, bool cancelled, const std::optional<limits::LimitEvent>& limit) {
  nlohmann::ordered_json event = {{"kind", "exit"}};
  event["code"] = code ? nlohmann::ordered_json(*code) : nullptr;
  event["cancelled"] = cancelled;
  nlohmann::ordered_json limit_json;
  limits::to_json(limit_json, limit);
  event["limit"] = std::move(limit_json);
  return util::to_compact(event);
}

}  // namespace events

}  // namespace corvandel::chat
