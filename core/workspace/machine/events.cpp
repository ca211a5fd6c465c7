/*
 * Turns a MachineEvent into compact JSON text and the event enums into the words that text uses.
 * The path runs from to_json_text, which looks up the tag by the variant's index and opens an
 * ObjectText with it, to the write overload picked by the event's type, which appends the members
 * and closes the object. Each call builds its own text and no mutable state is shared, so calls
 * may come in any order. One enum, the pty source, can also be read back from JSON.
 */
#include "core/workspace/machine/events.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::machine {
namespace {

// Builds one compact object member by member, so that embedded JSON texts
// (a reply's result, a chat event) go in as they are.
class ObjectText {
 public:
  // The tag is added like any other member, which puts it first and makes the members after it
  // start with a comma.
  explicit ObjectText(std::string_view kind) { text("kind", kind); }

  // The value goes through a JSON string so that quotes, backslashes and line feeds come out
  // escaped instead of breaking the object.
  ObjectText& text(std::string_view key, std::string_view value) {
    return raw(key, util::to_compact(nlohmann::json(std::string(value))));
  }
  // Absent becomes a bare null, which a reader can tell apart from a present but empty string.
  ObjectText& optional_text(std::string_view key, const std::optional<std::string>& value) {
    return value ? text(key, *value) : raw(key, "null");
  }
  ObjectText& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  ObjectText& integer(std::string_view key, std::int64_t value) { return raw(key, std::to_string(value)); }
  // Kept apart from integer because a value above the signed 64-bit maximum would turn negative
  // there.
  ObjectText& unsigned_integer(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  // The text is appended unchecked, so the caller must pass exactly one complete JSON value. The
  // key is still escaped here.
  ObjectText& raw(std::string_view key, std::string_view json) {
    // The size is 1 only while the text is the opening brace alone, so the first member gets no
    // comma and each later one does.
    out_ += out_.size() == 1 ? "" : ",";
    out_ += util::to_compact(nlohmann::json(std::string(key)));
    out_ += ':';
    out_ += json;
    return *this;
  }
  std::string finish() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

// The tags in the variants' order.
constexpr std::array<std::string_view, std::variant_size_v<MachineEvent>> kKinds = {
    "session",    "turnStarted", "turnFinished", "tool", "handoff",           "limitSwitch",
    "pty",        "checkpoint",  "reply",        "chat", "approvalRequested", "approvalResolved",
    "toolOutput", "meter",       "gate",
};

// Each overload receives the builder by value with the tag already in it. The order of the calls
// is the order of the members in the output.
std::string write(const SessionEvent& e, ObjectText o) {
  return o.text("runnerId", e.runner_id)
      .text("machineKind", name(e.machine_kind))
      .text("state", name(e.state))
      .finish();
}
std::string write(const TurnStarted& e, ObjectText o) {
  return o.text("threadId", e.thread_id).text("agent", e.agent).finish();
}
std::string write(const TurnFinished& e, ObjectText o) {
  return o.text("threadId", e.thread_id).text("agent", e.agent).boolean("ok", e.ok).finish();
}
std::string write(const ToolEvent& e, ObjectText o) {
  return o.text("threadId", e.thread_id)
      .text("action", name(e.action))
      .text("detail", e.detail)
      .text("activity", name(e.activity))
      .finish();
}
std::string write(const HandoffEvent& e, ObjectText o) {
  return o.text("threadId", e.thread_id).text("from", e.from).text("to", e.to).finish();
}
std::string write(const LimitSwitchEvent& e, ObjectText o) {
  return o.text("threadId", e.thread_id).text("from", e.from).text("to", e.to).finish();
}
std::string write(const PtyEvent& e, ObjectText o) {
  return o.text("sessionId", e.session_id).text("source", name(e.source)).text("activity", name(e.activity)).finish();
}
std::string write(const CheckpointEvent& e, ObjectText o) { return o.text("id", e.id).finish(); }
// The result is JSON text already and goes in raw, while the error is plain text and must be
// escaped. Id 7, ok, result [1] and no error give
// {"kind":"reply","id":"7","ok":true,"result":[1],"error":null}.
std::string write(const ReplyEvent& e, ObjectText o) {
  return o.text("id", e.id)
      .boolean("ok", e.ok)
      .raw("result", e.result ? std::string_view(*e.result) : "null")
      .optional_text("error", e.error)
      .finish();
}
// The event is inserted as JSON, not as a string. Its default text "null" keeps the object valid
// when it was never set.
std::string write(const ChatTurnEvent& e, ObjectText o) { return o.text("id", e.id).raw("event", e.event).finish(); }
std::string write(const ApprovalRequested& e, ObjectText o) {
  return o.text("id", e.id)
      .optional_text("chatId", e.chat_id)
      .optional_text("runId", e.run_id)
      .text("source", e.source)
      .text("toolName", e.tool_name)
      .text("inputSummary", e.input_summary)
      .finish();
}
std::string write(const ApprovalResolved& e, ObjectText o) {
  return o.text("id", e.id).text("decision", name(e.decision)).boolean("remember", e.remember).finish();
}
std::string write(const ToolOutput& e, ObjectText o) {
  return o.text("threadId", e.thread_id)
      .text("toolId", e.tool_id)
      .text("text", e.text)
      .boolean("snapshot", e.snapshot)
      .boolean("done", e.done)
      .finish();
}
std::string write(const MeterEvent& e, ObjectText o) {
  return o.text("runnerId", e.runner_id)
      .text("projectRoot", e.project_root)
      .text("agent", e.agent)
      .text("activity", name(e.activity))
      .integer("atMs", e.at_ms)
      .unsigned_integer("openAgentWork", e.open_agent_work)
      .finish();
}
// The status word comes from the gate module, so a change to its names also changes this event.
std::string write(const GateEvent& e, ObjectText o) {
  return o.text("threadId", e.thread_id)
      .text("projectRoot", e.project_root)
      .text("command", e.command)
      .text("commit", e.commit)
      .text("status", gate::status_name(e.status))
      .unsigned_integer("durationMs", e.duration_ms)
      .text("description", e.description)
      .text("logTail", e.log_tail)
      .finish();
}

}  // namespace

// With no default label, a compiler that checks switches can report an added enumerator. Without a
// case of its own it would be named "cloud".
std::string_view name(MachineKind kind) {
  switch (kind) {
    case MachineKind::Local: return "local";
    case MachineKind::Remote: return "remote";
    case MachineKind::Cloud: break;
  }
  return "cloud";
}

std::string_view name(SessionState state) {
  switch (state) {
    case SessionState::Down: return "down";
    case SessionState::Up: return "up";
    case SessionState::Sleeping: break;
  }
  return "sleeping";
}

// These enums have two values, so one comparison is enough. A third value would silently take the
// second name.
std::string_view name(Activity activity) { return activity == Activity::Active ? "active" : "idle"; }
std::string_view name(PtySource source) { return source == PtySource::Human ? "human" : "agent"; }
std::string_view name(ToolAction action) { return action == ToolAction::FileEdit ? "fileEdit" : "command"; }
std::string_view name(ApprovalDecision decision) { return decision == ApprovalDecision::Allow ? "allow" : "deny"; }

// The match is exact: "Human" is refused with a message that quotes it and lists both accepted
// words.
Result<PtySource> read_pty_source(const nlohmann::json& value) {
  std::string text = TRY(util::json_detail::read_string(value));
  if (text == "human") return PtySource::Human;
  if (text == "agent") return PtySource::Agent;
  return fail("unknown variant `" + text + "`, expected `human` or `agent`");
}

// The index is the position of the held type in MachineEvent, so kKinds must follow the same
// order: TurnFinished has index 2 and gives "turnFinished". Too few entries would still compile
// and leave empty tags at the end.
std::string_view kind(const MachineEvent& event) { return kKinds[event.index()]; }

// The visit is compiled for every type in the variant, so a new event type without a write
// overload stops the build.
std::string to_json_text(const MachineEvent& event) {
  return std::visit([&](const auto& variant) { return write(variant, ObjectText(kind(event))); }, event);
}

}  // namespace corvandel::machine
