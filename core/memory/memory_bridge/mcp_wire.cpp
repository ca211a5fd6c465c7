/*
 * Decides whether a JSON message answers a given request, and flattens tool results of several
 * shapes into one text. result_text tries join_content first and uses join_results in two places:
 * on a result without content text, and on JSON found inside the text.
 */
#include "core/memory/memory_bridge/mcp_wire.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::memory_bridge::mcp {
namespace {

using nlohmann::json;

// `first` and not out.empty() decides on the line feed, so an empty first item keeps its line: ""
// and "b" give "\nb".
void append_line(std::string& out, const std::string& text, bool& first) {
  if (!first) out.push_back('\n');
  out += text;
  first = false;
}

}  // namespace

bool matches_reply(const json& message, std::int64_t id) {
  const json* version = util::member(message, "jsonrpc");
  const json* reply_id = util::member(message, "id");
  if (version == nullptr || *version != json("2.0") || reply_id == nullptr) return false;
  if (util::member(message, "method") != nullptr) return false;
  // The parser stores non-negative integers as unsigned, so each kind is compared in its own type
  // and a huge id cannot wrap into a match. An id of 1.0 is a float and matches nothing.
  if (reply_id->is_number_unsigned()) return id >= 0 && reply_id->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return reply_id->is_number_integer() && reply_id->get<std::int64_t>() == id;
}

std::string join_results(const json& value) {
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const json& item : value) {
    if (auto text = util::text_member(item, "text")) {
      append_line(out, *text, first);
    } else if (auto content = util::text_member(item, "content")) {
      append_line(out, *content, first);
    } else if (item.is_string()) {
      append_line(out, item.get_ref<const std::string&>(), first);
    }
  }
  return out;
}

std::string join_content(const json& result) {
  std::string out;
  const json* content = util::member(result, "content");
  if (content == nullptr || !content->is_array()) return out;
  bool first = true;
  for (const json& item : *content) {
    if (auto text = util::text_member(item, "text")) append_line(out, *text, first);
  }
  return out;
}

std::string result_text(const json& result) {
  std::string text = join_content(result);
  if (text.empty()) {
    auto plain = util::text_member(result, "text");
    if (!plain) return join_results(util::member_or_null(result, "results"));
    text = std::move(*plain);
  }
  if (auto parsed = util::parse_strict(text)) {
    std::string joined = join_results(util::member_or_null(*parsed, "results"));
    // The text {"results":[{"text":"a"},"b"]} gives "a\nb". JSON with neither usable results nor a
    // text falls through and is returned as it came.
    if (!joined.empty()) return joined;
    if (auto inner = util::text_member(*parsed, "text")) return *inner;
  }
  return text;
}

}  // namespace corvandel::memory_bridge::mcp
