// What the session reads in agent output: tool uses and tool output in the
// JSON lines of the agents' stream formats, and the one-line summary of a
// tool call's input that approval notices show.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"
#include "core/workspace/machine/machine.h"

namespace corvandel::machine {
namespace {

using json = nlohmann::json;

// Counts characters, not bytes as kToolOutputLimit does, and includes the closing ellipsis.
constexpr std::size_t kSummaryChars = 160;

// The member when the value is an object that has it.
const json* member(const json& value, const char* key) {
  // Anything but an object gives null, so lookups can be chained without knowing the line's shape.
  // The returned pointer refers into the value and must not outlive it.
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The member's text when it is a string, else empty.
std::string text_of(const json& value, const char* key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// Accepts null so that the result of member can be passed straight in.
bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Object first, then its members by key, then array elements in order.
template <class Visit>
void depth_first(const json& value, Visit& visit) {
  if (value.is_object()) {
    visit(value);
    // Members are visited even when the object itself matched, so a tool use wrapped in other
    // objects is found at any depth.
    for (const auto& [key, child] : value.items()) depth_first(child, visit);
  } else if (value.is_array()) {
    for (const json& child : value) depth_first(child, visit);
  }
}

// Expects a name already in lower case and compares it whole: "edit" matches, "edit_file" does
// not.
std::optional<ToolAction> action_of(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 5> kEdits = {"edit", "write", "multiedit", "str_replace",
                                                             "apply_patch"};
  static constexpr std::array<std::string_view, 4> kCommands = {"bash", "shell", "run_command", "exec_command"};
  for (std::string_view edit : kEdits) {
    if (lower_name == edit) return ToolAction::FileEdit;
  }
  for (std::string_view command : kCommands) {
    if (lower_name == command) return ToolAction::Command;
  }
  // An unlisted name makes tool_use return nothing, so such tools produce no tool event.
  return std::nullopt;
}

std::optional<ObservedTool> tool_use(const json& object) {
  if (!is_text(member(object, "type"), "tool_use")) return std::nullopt;
  std::string name = text_of(object, "name");
  if (name.empty()) return std::nullopt;
  std::optional<ToolAction> action = action_of(util::ascii_lower(name));
  if (!action) return std::nullopt;
  // Stays empty when there is no input or none of the keys holds a string; the tool is reported
  // all the same.
  std::string detail;
  if (const json* input = member(object, "input")) {
    // The order is a priority, and a key whose value is not a string is passed over:
    // {"command":["ls"],"path":"/a"} gives "/a".
    for (const char* key : {"command", "cmd", "file_path", "filePath", "path", "target_file"}) {
      const json* found = member(*input, key);
      if (found != nullptr && found->is_string()) {
        detail = found->get<std::string>();
        break;
      }
    }
  }
  return ObservedTool{std::move(detail), *action};
}

// Failure ends the output just as success does. A missing status counts as still running.
bool finished(const json& holder) {
  const json* status = member(holder, "status");
  return is_text(status, "failed") || is_text(status, "completed");
}

// The `text` members that are strings of a list's elements, or of their
// `content` members when `inside_content` is set, joined by line feeds.
std::string joined_texts(const json* list, bool inside_content) {
  std::string out;
  if (list == nullptr || !list->is_array()) return out;
  bool first = true;
  for (const json& element : *list) {
    const json* holder = inside_content ? member(element, "content") : &element;
    const json* text = holder != nullptr ? member(*holder, "text") : nullptr;
    if (text == nullptr || !text->is_string()) continue;
    // A flag is used rather than a test for empty output, so an empty first text still gets its
    // separator: "" and "a" give a line feed followed by "a". Skipped elements leave no blank
    // line.
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// Content may be one string or a list of text blocks. Any other form gives an empty text, which
// output_of then drops.
std::string tool_result_text(const json* content) {
  if (content != nullptr && content->is_string()) return content->get<std::string>();
  return joined_texts(content, false);
}

std::optional<ObservedOutput> execution_complete(const json& object) {
  const json* data = member(object, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const json* result = member(*data, "result");
  const json* content = result != nullptr ? member(*result, "content") : nullptr;
  // The marker is removed before output_of cuts the text to its limit, since it can be recognised
  // only at the very end.
  std::string text = content != nullptr && content->is_string() ? strip_shell_trailer(content->get<std::string>()) : "";
  return output_of(member(*data, "toolCallId"), std::move(text), true, true);
}

std::optional<ObservedOutput> tool_use_output(const json& object) {
  const json* part = member(object, "part");
  if (part == nullptr || !part->is_object()) return std::nullopt;
  const json* state = member(*part, "state");
  if (state == nullptr || !state->is_object()) return std::nullopt;
  const json* output = member(*state, "output");
  // The error text is used only when output is not a string; an empty output string does not fall
  // back to it.
  std::string text = output != nullptr && output->is_string() ? output->get<std::string>() : text_of(*state, "error");
  // The presence of callID decides, not its type. When it is present but not a string, output_of
  // returns nothing and id is not tried.
  const json* id = part->contains("callID") ? member(*part, "callID") : member(*part, "id");
  const json* status = member(*state, "status");
  // This format ends with "error" where others say "failed", so finished cannot be used here.
  return output_of(id, std::move(text), true, is_text(status, "error") || is_text(status, "completed"));
}

std::optional<ObservedOutput> output_in(const json& object) {
  const json* type = member(object, "type");
  if (type != nullptr && type->is_string()) {
    const std::string& kind = type->get_ref<const std::string&>();
    // Of the forms handled in this function, only the delta goes out as neither snapshot nor done;
    // the others are marked as snapshots.
    if (kind == "exec_command_output_delta") {
      return output_of(member(object, "call_id"), text_of(object, "chunk"), false, false);
    }
    if (kind == "exec_command_end") return output_of(member(object, "call_id"), text_of(object, "stdout"), true, true);
    if (kind == "command_execution") {
      return output_of(member(object, "id"), text_of(object, "aggregated_output"), true, finished(object));
    }
    if (kind == "tool_result") {
      return output_of(member(object, "tool_use_id"), tool_result_text(member(object, "content")), true, true);
    }
    if (kind == "tool.execution_complete") return execution_complete(object);
    if (kind == "tool_use") return tool_use_output(object);
  }
  // Also reached by objects whose type is a string that matched none of the kinds above.
  if (!is_text(member(object, "sessionUpdate"), "tool_call_update")) return std::nullopt;
  return output_of(member(object, "toolCallId"), joined_texts(member(object, "content"), true), true, finished(object));
}

// The first of the keys that name what a tool works on, when it holds a
// string.
std::optional<std::string> described(const json& input) {
  // Earlier keys win, so an input with both a command and a path is described by its command.
  for (const char* key : {"command", "file_path", "path", "url", "title", "kind"}) {
    const json* found = member(input, key);
    if (found != nullptr && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Appends to found without clearing it, in the order of the visit.
void walk(const json& value, std::vector<ObservedTool>& found) {
  auto visit = [&](const json& object) {
    if (auto tool = tool_use(object)) found.push_back(std::move(*tool));
  };
  depth_first(value, visit);
}

void walk_output(const json& value, std::vector<ObservedOutput>& found) {
  auto visit = [&](const json& object) {
    if (auto output = output_in(object)) found.push_back(std::move(*output));
  };
  depth_first(value, visit);
}

std::optional<ObservedOutput> output_of(const json* id, std::string text, bool snapshot, bool done) {
  std::string tool_id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
  // The cut comes before the empty check and never splits a character: 19999 one-byte characters
  // followed by a three-byte one are cut to 19999 bytes.
  text.resize(util::floor_char_boundary(text, kToolOutputLimit));
  if (text.empty() || tool_id.empty()) return std::nullopt;
  return ObservedOutput{std::move(tool_id), std::move(text), snapshot, done};
}

std::string strip_shell_trailer(std::string_view text) {
  std::string_view trimmed = util::trim_end_unicode(text);
  std::size_t marker = trimmed.rfind("<shellId:");
  // The last marker counts only if it closes the text and stays on one line, so a mention in the
  // middle of the output is kept. "ok", a line feed and "<shellId: 3>" give "ok".
  if (marker == std::string_view::npos || !trimmed.ends_with('>') ||
      trimmed.substr(marker).find('\n') != std::string_view::npos) {
    // Without a marker the text is returned whole, including the trailing white space that was
    // ignored for the test.
    return std::string(text);
  }
  std::string_view before = trimmed.substr(0, marker);
  while (!before.empty() && (before.back() == '\r' || before.back() == '\n')) before.remove_suffix(1);
  // Only line breaks before the marker are dropped; spaces and tabs there belong to the output.
  return std::string(before);
}

std::string summarize_tool_input(const json& input) {
  // Without this a missing input would be summarised as the word null.
  if (input.is_null()) return "";
  std::optional<std::string> named = described(input);
  // With no descriptive key the whole input serves as the summary, as compact JSON.
  std::string source = named ? std::move(*named) : util::to_compact(input);
  std::string line = util::collapse_whitespace(source);
  if (util::char_count(line) <= kSummaryChars) return line;
  // One character is held back for the ellipsis: a line of 200 characters becomes its first 159
  // plus the ellipsis, 160 in all.
  return std::string(util::take_chars(line, kSummaryChars - 1)) + "\xE2\x80\xA6";
}

}  // namespace corvandel::machine
