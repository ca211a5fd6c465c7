/*
 * Pins the JSON text that machine events are written as, and what is accepted when pty sources and
 * notes are read back. Events run from a struct through to_json_text to a string compared byte for
 * byte; notes run from text through parse_strict and read_note to a variant compared field by
 * field. Both directions are driven by tables, and a failing row prints its own name or JSON. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/workspace/machine/endpoint_session.h"
#include "core/workspace/machine/events.h"

namespace corvandel::machine {
namespace {

// One event and the exact text it must become. The name is used only in the failure message.
struct EventCase {
  const char* name;
  MachineEvent event;
  const char* json;
};

// Every kind once, plus the members that are written as null or empty.
TEST(MachineEvents, WriteCompactJsonWithKindFirstAndNullsWritten) {
  // Key order is part of what is checked, and it need not follow the struct: GateEvent takes its
  // status last, yet "status" is written before "durationMs". The reply's result and the chat's
  // event are held as JSON text and must be embedded as values, so {"a":[1,2]} appears as an
  // object and not as a quoted string. An absent optional becomes null, while an empty string
  // stays "". The meter row uses -5 and 4294967295 to show that a negative time and the largest
  // 32-bit unsigned count both survive.
  const EventCase cases[] = {
      {"session", SessionEvent{"r-1", MachineKind::Local, SessionState::Sleeping},
       R"({"kind":"session","runnerId":"r-1","machineKind":"local","state":"sleeping"})"},
      {"turn started", TurnStarted{"t-1", "codex"}, R"({"kind":"turnStarted","threadId":"t-1","agent":"codex"})"},
      {"turn finished", TurnFinished{"t-1", "codex", false},
       R"({"kind":"turnFinished","threadId":"t-1","agent":"codex","ok":false})"},
      {"tool", ToolEvent{"t-1", ToolAction::FileEdit, "src/a \"b\".rs", Activity::Active},
       R"({"kind":"tool","threadId":"t-1","action":"fileEdit","detail":"src/a \"b\".rs","activity":"active"})"},
      {"handoff", HandoffEvent{"t-1", "claude", "codex"},
       R"({"kind":"handoff","threadId":"t-1","from":"claude","to":"codex"})"},
      {"limit switch", LimitSwitchEvent{"t-1", "claude", "codex"},
       R"({"kind":"limitSwitch","threadId":"t-1","from":"claude","to":"codex"})"},
      {"pty", PtyEvent{"s1", PtySource::Human, Activity::Idle},
       R"({"kind":"pty","sessionId":"s1","source":"human","activity":"idle"})"},
      {"checkpoint", CheckpointEvent{"c-1"}, R"({"kind":"checkpoint","id":"c-1"})"},
      {"reply ok", ReplyEvent{"q1", true, R"({"a":[1,2]})", std::nullopt},
       R"({"kind":"reply","id":"q1","ok":true,"result":{"a":[1,2]},"error":null})"},
      {"reply failed", ReplyEvent{"q1", false, std::nullopt, "Start the machine first"},
       R"({"kind":"reply","id":"q1","ok":false,"result":null,"error":"Start the machine first"})"},
      {"chat", ChatTurnEvent{"q2", R"({"kind":"line","line":"hi"})"},
       R"({"kind":"chat","id":"q2","event":{"kind":"line","line":"hi"}})"},
      {"approval requested from elsewhere",
       ApprovalRequested{"a1", std::nullopt, std::nullopt, "mcp", "Bash", "ls -la"},
       R"({"kind":"approvalRequested","id":"a1","chatId":null,"runId":null,"source":"mcp","toolName":"Bash","inputSummary":"ls -la"})"},
      {"approval requested by a chat", ApprovalRequested{"a1", "c1", "r1", "claude", "Edit", "x"},
       R"({"kind":"approvalRequested","id":"a1","chatId":"c1","runId":"r1","source":"claude","toolName":"Edit","inputSummary":"x"})"},
      {"approval resolved", ApprovalResolved{"a1", ApprovalDecision::Allow, true},
       R"({"kind":"approvalResolved","id":"a1","decision":"allow","remember":true})"},
      {"tool output", ToolOutput{"t-1", "call_1", "line\n\u00e9", true, false},
       "{\"kind\":\"toolOutput\",\"threadId\":\"t-1\",\"toolId\":\"call_1\",\"text\":\"line\\n\xC3\xA9\","
       "\"snapshot\":true,\"done\":false}"},
      {"meter without project or agent", MeterEvent{"r-1", "", "", Activity::Idle, -5, 4294967295u},
       R"({"kind":"meter","runnerId":"r-1","projectRoot":"","agent":"","activity":"idle","atMs":-5,"openAgentWork":4294967295})"},
      {"gate", GateEvent{"t-1", "/p", "make test", "abc", "All good", "ok\n", 1500, gate::GateStatus::Discard},
       R"({"kind":"gate","threadId":"t-1","projectRoot":"/p","command":"make test","commit":"abc","status":"discard","durationMs":1500,"description":"All good","logTail":"ok\n"})"},
  };
  for (const EventCase& c : cases) {
    // A plain string comparison, so added spaces or reordered keys fail even where the JSON means
    // the same. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(to_json_text(c.event), c.json) << c.name;
  }
}

TEST(MachineEvents, InvalidUtf8InTextsIsReplacedNotThrown) {
  // The byte 0xFF can't occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the text on
  // both sides of it is kept. The letter after \xFF must not be a hex digit, or it would join the
  // escape.
  EXPECT_EQ(to_json_text(CheckpointEvent{"a\xFFz"}), "{\"kind\":\"checkpoint\",\"id\":\"a\xEF\xBF\xBDz\"}");
}

TEST(MachineEvents, PtySourceIsReadInExactCaseOnly) {
  EXPECT_EQ(read_pty_source("agent").value(), PtySource::Agent);
  EXPECT_EQ(read_pty_source("human").value(), PtySource::Human);
  // Wrong case, an unknown word and the empty string are all refused in the same way; there is no
  // default source.
  for (const char* refused : {"Agent", "HUMAN", "robot", ""}) {
    auto read = read_pty_source(refused);
    // Stops the test here if a value came back, because the next line needs an error to read.
    ASSERT_FALSE(read) << refused;
    EXPECT_NE(read.error().message().find("unknown variant"), std::string::npos) << read.error().message();
  }
  // A JSON number is refused as well; its message is left open.
  EXPECT_FALSE(read_pty_source(1));
}

// One text to read as a note, with the note it must give. The text has to be valid JSON even in
// the refused rows.
struct NoteCase {
  const char* json;
  std::optional<endpoint::Note> expected;  // none: refused
};

// Field-by-field equality of two notes, whichever kind they hold.
bool same_note(const endpoint::Note& a, const endpoint::Note& b) {
  // Has to come first: each std::get on b below relies on both notes holding the same alternative
  // and would throw otherwise.
  if (a.index() != b.index()) return false;
  if (const auto* h = std::get_if<endpoint::HandoffNote>(&a)) {
    const auto& o = std::get<endpoint::HandoffNote>(b);
    return h->thread_id == o.thread_id && h->from == o.from && h->to == o.to;
  }
  if (const auto* l = std::get_if<endpoint::LimitSwitchNote>(&a)) {
    const auto& o = std::get<endpoint::LimitSwitchNote>(b);
    return l->thread_id == o.thread_id && l->from == o.from && l->to == o.to;
  }
  // Whatever is neither a handoff nor a limit switch is taken to be a pty note. A further kind of
  // note needs its own branch above, or std::get throws here.
  const auto& p = std::get<endpoint::PtyNote>(a);
  const auto& o = std::get<endpoint::PtyNote>(b);
  return p.source == o.source && p.session_id == o.session_id;
}

TEST(MachineNotes, ReadTaggedByKindWithEveryFieldRequired) {
  // The rows show what is tolerated and what is not. Keys may come in any order and an extra
  // "reason" is ignored. A missing "to", a numeric threadId, a missing kind, the wrongly cased
  // "limitswitch" and an array in place of an object are each refused.
  const NoteCase cases[] = {
      {R"({"kind":"pty","source":"agent","sessionId":"s1"})", endpoint::PtyNote{PtySource::Agent, "s1"}},
      {R"({"sessionId":"s1","source":"human","kind":"pty"})", endpoint::PtyNote{PtySource::Human, "s1"}},
      {R"({"kind":"pty","source":"robot","sessionId":"s1"})", std::nullopt},
      {R"({"kind":"handoff","threadId":"t","from":"a","to":"b","reason":"x"})", endpoint::HandoffNote{"t", "a", "b"}},
      {R"({"kind":"handoff","threadId":"t","from":"a"})", std::nullopt},
      {R"({"kind":"limitSwitch","threadId":"t","from":"a","to":"b"})", endpoint::LimitSwitchNote{"t", "a", "b"}},
      {R"({"kind":"limitswitch","threadId":"t","from":"a","to":"b"})", std::nullopt},
      {R"({"kind":"handoff","threadId":1,"from":"a","to":"b"})", std::nullopt},
      {R"({"threadId":"t","from":"a","to":"b"})", std::nullopt},
      {R"(["handoff","t","a","b"])", std::nullopt},
  };
  for (const NoteCase& c : cases) {
    // value() throws on malformed JSON, so a refusal seen below comes from read_note and not from
    // the parser.
    auto note = endpoint::read_note(util::parse_strict(c.json).value());
    if (!c.expected) {
      EXPECT_FALSE(note) << c.json;
      // A refused row has no expected note, and going on would dereference an empty optional.
      continue;
    }
    ASSERT_TRUE(note) << c.json << ": " << note.error().full_message();
    EXPECT_TRUE(same_note(*note, *c.expected)) << c.json;
  }
}

TEST(MachineNotes, SessionJsonNamesKindAndState) {
  // ordered_json keeps keys in the order they were inserted, so the text below also checks the
  // order in which session_json adds them. The machine kind is called "kind" here, whereas the
  // session event calls it "machineKind" because "kind" is its tag.
  nlohmann::ordered_json out;
  endpoint::session_json(out, SessionSummary{"r", MachineKind::Local, SessionState::Up});
  EXPECT_EQ(util::to_compact(out), R"({"runnerId":"r","kind":"local","state":"up"})");
}

}  // namespace
}  // namespace corvandel::machine
