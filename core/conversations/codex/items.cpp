// Codex's items, plan and streamed text as the conversation's items.
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/codex/codex_internal.h"

namespace corvandel::conversations::protocol {
namespace {

using nlohmann::json;
using automations::runner::scrub;

constexpr std::string_view kOmitted = "[binary content omitted]";
constexpr std::array<std::string_view, 6> kBinaryMembers = {"blob",      "imageUrl",  "audioUrl",
                                                            "image_url", "audio_url", "encrypted_content"};

bool is_binary_member(std::string_view name) {
  for (std::string_view binary : kBinaryMembers) {
    if (name == binary) return true;
  }
  return false;
}

// An item's title and text before scrubbing; project_item scrubs both.
struct Shown {
  std::string title;
  std::string text;
};

// Picks title and text by item type. An unknown type still gets a title, with its name in it and
// no text, so new kinds of item remain visible.
Shown shown(const std::string& type, const json& item) {
  if (type == "agentMessage") return {"Codex", text(item, "text")};
  if (type == "plan") return {"Plan", text(item, "text")};
  if (type == "commandExecution") return {text(item, "command"), text(item, "aggregatedOutput")};
  if (type == "fileChange") return {"File changes", pretty(member_or_null(item, "changes"))};
  if (type == "mcpToolCall") {
    json call = json::object();
    // Absent members are written as null, so the shown call has the same three keys whether it is
    // running, failed or done.
    for (const char* name : {"arguments", "error", "result"}) call[name] = member_or_null(item, name);
    return {text(item, "server") + " / " + text(item, "tool"), pretty(call)};
  }
  if (type == "dynamicToolCall") {
    json call = json::object();
    call["arguments"] = tool_arguments(member_or_null(item, "arguments"));
    call["output"] = tool_text(member_or_null(item, "contentItems"));
    call["success"] = member_or_null(item, "success");
    return {tool_title(item, "tool"), pretty(call)};
  }
  if (type == "functionCallOutput") return {tool_title(item, "name"), tool_text(member_or_null(item, "output"))};
  if (type == "webSearch") return {"Web search", text(item, "query")};
  if (type == "imageView") return {"Viewed image", text(item, "path")};
  if (type == "contextCompaction") return {"Context compacted", ""};
  return {"Codex activity · " + type, ""};
}

// An exit code that fits a signed 64-bit integer.
std::optional<std::int64_t> exit_code(const json& item) {
  const json* code = member(item, "exitCode");
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  // is_number_integer also holds for unsigned values, and one above the signed maximum would turn
  // negative in the cast: 9223372036854775808 gives none, 9223372036854775807 is kept.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return code->get<std::int64_t>();
}

}  // namespace

// The replace handler puts a replacement character where a string is not valid UTF-8; the default
// handler would throw.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string text(const json& value, std::string_view member_name) {
  return text_member(value, member_name).value_or("");
}

std::string tool_title(const json& item, std::string_view member_name) {
  const std::string space = text(item, "namespace");
  if (space.empty()) return text(item, member_name);
  return space + " / " + text(item, member_name);
}

// Walks arrays and objects recursively, so binary content is found at any depth; numbers, booleans
// and null come back unchanged.
json tool_arguments(const json& value) {
  if (value.is_string()) {
    return value.get_ref<const std::string&>().starts_with("data:") ? json(kOmitted) : value;
  }
  if (value.is_array()) {
    json copy = json::array();
    for (const json& element : value) copy.push_back(tool_arguments(element));
    return copy;
  }
  if (value.is_object()) {
    json copy = json::object();
    for (const auto& [name, inner] : value.items()) {
      // The name is tested before the value is looked at, so a whole object can be replaced:
      // {"image_url":{"url":"x"},"n":1} keeps only "n" as it was.
      copy[name] = is_binary_member(name) ? json(kOmitted) : tool_arguments(inner);
    }
    return copy;
  }
  return value;
}

std::string tool_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string joined;
  bool first = true;
  for (const json& element : value) {
    const std::string type = text(element, "type");
    const auto input = text_member(element, "text");
    if ((type != "inputText" && type != "input_text") || !input) continue;
    // A flag rather than a test for empty text decides on the separator, so an empty first entry
    // still counts as a line: "" and "a" give a line feed and then "a".
    if (!first) joined += '\n';
    joined += *input;
    first = false;
  }
  return joined;
}

Result<void> Protocol::project_item(const json& item, bool completed) {
  const std::string type = text(item, "type");
  // The user's own message is the turn's first item already; reasoning and
  // hook prompts are not shown.
  if (type == "reasoning" || type == "hookPrompt" || type == "userMessage") return {};
  Shown view = shown(type, item);
  // While the item runs, its own "status" is ignored. The exit code is appended in either case, so
  // a completed command with code 0 and no status reads "completed · exit 0".
  std::string status = completed ? text_member(item, "status").value_or("completed") : "running";
  if (const auto code = exit_code(item)) status += " · exit " + std::to_string(*code);
  return conversation_.item(
      Item{turn_item_id(text(item, "id")), type, scrub(view.title), scrub(view.text), std::move(status)});
}

Result<void> Protocol::plan_updated(const json& params) {
  json plan = json::object();
  plan["explanation"] = member_or_null(params, "explanation");
  plan["steps"] = member_or_null(params, "plan");
  // The fixed suffix gives each plan update of a turn the same item id.
  return conversation_.item(Item{turn_item_id("plan"), "plan", "Plan", scrub(pretty(plan)), "updated"});
}

// Appends one piece of streamed text to the item with that id. The method name matters only when
// no such item is held yet: it then picks the type and title of the new one.
Result<void> Protocol::delta(const std::string& method, const json& params) {
  const std::string id = turn_item_id(text(params, "itemId"));
  const bool message = method.find("agentMessage") != std::string::npos;
  Item base{id, message ? "agentMessage" : "commandExecution", message ? "Codex" : "Command", "", "running"};
  for (const Item& held : conversation_.items) {
    if (held.id == id) {
      // Starting from a copy of the held item keeps its title, status and earlier text.
      base = held;
      break;
    }
  }
  // The held text is already scrubbed; scrubbing it again together with the new piece covers the
  // point where they join. A missing "delta" adds nothing.
  base.text = scrub(base.text + text(params, "delta"));
  return conversation_.item(std::move(base));
}

}  // namespace corvandel::conversations::protocol
