// What the agents' JSON events (Codex's `exec --json` lines, Claude Code's
// stream-json) do to the chat, and how a run's end is recorded.
#include <vector>

#include "core/agents/runner/runner.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"

namespace corvandel::headless_chat {

using nlohmann::json;

namespace {

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool has_text(const json& value, std::string_view key, std::string_view text) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The pointer refers into the given value and is valid only while that value lives unchanged.
const std::string* text_of(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Gathers what one event contributes before the chat is touched, so both agents' formats share the
// appending code in fold_event().
struct Collected {
  std::vector<std::string> texts;
  std::size_t tools = 0;
};

// Codex: one finished item, a reply or (anything but reasoning) a tool.
void collect_item(const json& event, Collected& collected) {
  const json* item = member(event, "item");
  if (item == nullptr) return;
  const std::string* type = text_of(*item, "type");
  if (type == nullptr) return;
  // A reply without text adds nothing, and is not counted as a tool either.
  if (*type == "agent_message") {
    if (const std::string* text = text_of(*item, "text")) collected.texts.push_back(*text);
  } else if (*type != "reasoning") {
    ++collected.tools;
  }
}

// Claude Code: the blocks of one assistant message.
void collect_message(const json& event, Collected& collected) {
  const json* message = member(event, "message");
  const json* content = message == nullptr ? nullptr : member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const json& block : *content) {
    if (has_text(block, "type", "text")) {
      if (const std::string* text = text_of(block, "text")) collected.texts.push_back(*text);
    } else if (has_text(block, "type", "tool_use")) {
      ++collected.tools;
    }
  }
}

}  // namespace

// Covers both agents: Codex reports "turn.failed", while Claude Code sends a "result" whose
// is_error is true. The comparison is with a JSON boolean, so 1 or "true" does not count.
bool marks_failure(const json& event) {
  if (has_text(event, "type", "turn.failed")) return true;
  const json* is_error = member(event, "is_error");
  return has_text(event, "type", "result") && is_error != nullptr && *is_error == true;
}

void fold_event(json& chat, const json& event, std::int64_t now) {
  if (!chat.is_object()) return;
  // Codex names its session thread_id in "thread.started"; other events are searched for
  // session_id. An event with neither leaves the stored ID alone, and command() later uses that ID
  // to resume.
  const std::string* session = text_of(event, has_text(event, "type", "thread.started") ? "thread_id" : "session_id");
  if (session != nullptr) chat["sessionId"] = automations::runner::scrub(*session);

  Collected collected;
  if (has_text(event, "type", "item.completed")) collect_item(event, collected);
  if (has_text(event, "type", "assistant")) collect_message(event, collected);
  auto items = chat.find("items");
  if (items != chat.end() && items->is_array()) {
    // Tools are appended before texts, whatever their order in the event: a message of text, tool,
    // text becomes tool, text, text. A chat without an items array gets none of them, though its
    // session and time are still updated.
    for (std::size_t i = 0; i < collected.tools; ++i) {
      items->push_back(json{{"kind", "tool"}, {"label", "Agent tool"}, {"detail", ""}});
    }
    for (const std::string& text : collected.texts) {
      items->push_back(json{{"kind", "text"}, {"text", automations::runner::scrub(text)}});
    }
  }
  chat["updatedAt"] = now;
}

// A requested stop takes precedence over the exit code and over any failure. Otherwise only code 0
// with no failure seen gives "idle": code 0 after a "turn.failed" event is "failed", and so is an
// exit that is unknown or has no code, which is stored as null.
json end_record(const std::optional<AgentExit>& exit, bool stop_requested, bool failed) {
  const json exit_code = exit && exit->code ? json(*exit->code) : json(nullptr);
  std::string status = "failed";
  if (stop_requested) {
    status = "stopped";
  } else if (exit && !failed && exit->code == 0) {
    status = "idle";
  }
  return json{{"exit_code", exit_code}, {"status", status}};
}

}  // namespace corvandel::headless_chat
