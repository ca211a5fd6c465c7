/*
 * Pins the daemon response protocol as JSON text, along with the readable form that describe()
 * gives. Builders return a session, a binding and a limit event with fixed values, which the tests
 * wrap in responses. Encoded text is compared exactly and then decoded and encoded again, while
 * separate tables hold input that the reader must accept or refuse. Session and binding text comes
 * from their own serializers, so these tests check how that text is embedded rather than its
 * members.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/terminal/daemon/responses.h"

namespace corvandel::daemon::protocol {
namespace {

// Fixed values in place of a clock or a real process keep the text the same on each run. Tests
// that need a variation change their own copy.
SessionInfo running_shell() {
  SessionInfo info;
  info.id = "0b0e1f7a-52a1-4c8e-9d1e-6f0a3c2b1a00";
  info.target = terminal::TerminalTarget::shell();
  info.cwd = "/work";
  info.created_at = 1700000000;
  info.pid = 4242;
  info.state.value = SessionState::Running{};
  info.first_seq = 3;
  info.next_seq = 10;
  return info;
}

desktop_handoff::ProviderSessionBindingSnapshot untracked_binding() {
  desktop_handoff::ProviderSessionBindingSnapshot snapshot;
  snapshot.token = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
  snapshot.agent = model::AgentName::Codex;
  snapshot.binary_path = "/usr/bin/codex";
  snapshot.config_dir = "/home/u/.codex";
  snapshot.version = "1.2.3";
  snapshot.cwd = "/work";
  snapshot.origin.value = desktop_handoff::Origin::Untracked{"inventory unreadable"};
  return snapshot;
}

// The expected text for this event is written out in full in the wire test, so a value changed
// here must be changed there as well. The reset time is 3600 seconds after the detection time.
limits::LimitEvent usage_limit() {
  limits::LimitEvent event;
  event.agent = model::AgentName::Claude;
  event.kind = limits::LimitKind::UsageLimit;
  event.source = limits::LimitSource::PtyPattern;
  event.confidence = limits::Confidence::High;
  event.resets_at_unix = 1700003600;
  event.matched = "usage limit reached";
  event.detected_at_unix = 1700000000;
  return event;
}

// The result is dereferenced without a check, so pass only a session that can be serialized, with
// a UTF-8 path.
std::string info_json(const SessionInfo& info) { return util::to_compact(*session_info_json(info)); }

// Every kind with its exact wire text; read back, each gives the same text.
TEST(DaemonResponseTest, EveryKindHasItsExactWireForm) {
  const std::string info = info_json(running_shell());
  const std::string binding = util::to_compact(*desktop_handoff::snapshot_json(untracked_binding()));
  struct Case {
    Response response;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Response::Ok{}, R"({"type":"ok"})"});
  cases.push_back({Response::Created{running_shell()}, R"({"type":"created","session":)" + info + "}"});
  // The same session appears twice on purpose: the list is written as it stands, with no merging
  // of equal entries.
  cases.push_back({Response::Sessions{{running_shell(), running_shell()}},
                   R"({"type":"sessions","sessions":[)" + info + "," + info + "]}"});
  cases.push_back({Response::Binding{untracked_binding()}, R"({"type":"binding","binding":)" + binding + "}"});
  cases.push_back({Response::Attached{SeqGap{0, 5}, 9}, R"({"type":"attached","gap":{"from":0,"to":5},"replay_end":9})"});
  // The largest 64-bit sequence number must come through digit for digit, with no rounding through
  // floating point.
  cases.push_back({Response::Output{18446744073709551615u, "aGk="},
                   R"({"type":"output","seq":18446744073709551615,"data":"aGk="})"});
  cases.push_back({Response::Limit{usage_limit()},
                   R"({"type":"limit","event":{"agent":"claude","kind":"usage_limit","source":"pty_pattern",)"
                   R"("confidence":"high","resetsAtUnix":1700003600,"matched":"usage limit reached",)"
                   R"("detectedAtUnix":1700000000}})"});
  cases.push_back({Response::Live{}, R"({"type":"live"})"});
  // 4294967295 is 2^32-1, the largest exit code the reader takes; the refusal table below holds
  // the next value up.
  cases.push_back({Response::Exited{4294967295u}, R"({"type":"exited","code":4294967295})"});
  cases.push_back({Response::Lagged{12}, R"({"type":"lagged","next_seq":12})"});
  cases.push_back({Response::Error{"no daemon session x"}, R"({"type":"error","message":"no daemon session x"})"});
  // A response kind added to the variant without a case here fails at this point.
  ASSERT_EQ(cases.size(), std::variant_size_v<Response::Variant>);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Needed because the text check alone would not show that the table and the variant agree on
    // order, which the list in the unknown-tag message also follows.
    EXPECT_EQ(c.response.value.index(), i) << "cases follow the declaration order";
    auto written = c.response.encode();
    ASSERT_TRUE(written) << written.error().full_message();
    EXPECT_EQ(*written, c.text);

    auto read = Response::decode(c.text + "\n");
    ASSERT_TRUE(read) << c.text << ": " << read.error().full_message();
    EXPECT_EQ(read->value.index(), i);
    // Compared through its text, so a member lost or altered while decoding shows up as a
    // difference.
    EXPECT_EQ(*read->encode(), c.text);
  }
}

// The writer keeps the member and gives it null instead of leaving it out, so a client finds the
// same members either way. The reader is looser and takes an absent member as null.
TEST(DaemonResponseTest, AbsentOptionalMembersAreWrittenAsNull) {
  EXPECT_EQ(*Response(Response::Attached{std::nullopt, 4}).encode(), R"({"type":"attached","gap":null,"replay_end":4})");
  EXPECT_EQ(*Response(Response::Exited{}).encode(), R"({"type":"exited","code":null})");
}

TEST(DaemonResponseTest, TextIsWrittenAsUtf8AndPathsMustBeUtf8) {
  // Messages are text for a person: a stray byte is shown as U+FFFD.
  EXPECT_EQ(*Response(Response::Error{"bad \xff byte"}).encode(), "{\"type\":\"error\",\"message\":\"bad \uFFFD byte\"}");
  // A path cannot be altered without naming another place: nothing is written.
  SessionInfo info = running_shell();
  // The same stray byte as in the message above, but in a path it makes encoding fail instead of
  // being replaced.
  info.cwd = "/work/\xff";
  EXPECT_FALSE(Response(Response::Created{info}).encode());
  // One session that cannot be written fails the whole list, although the first entry is fine; it
  // is not silently dropped.
  EXPECT_FALSE(Response(Response::Sessions{{running_shell(), info}}).encode());
}

// An absent "code" or "gap" reads the same as null. Unknown members are skipped whatever their
// type, as with the string "seq" on a live response, and also inside the nested gap object.
// Encoding the result again shows the normal form, for example "from" before "to" even when they
// arrive the other way round.
TEST(DaemonResponseTest, ReadingIsLenientWhereTheWireAllows) {
  struct Case {
    std::string text;
    std::string reads_as;
  } cases[] = {
      {R"({"type":"exited"})", R"({"type":"exited","code":null})"},
      {R"({"type":"exited","code":null})", R"({"type":"exited","code":null})"},
      {R"({"type":"ok","extra":1})", R"({"type":"ok"})"},
      {R"({"type":"live","seq":"x"})", R"({"type":"live"})"},
      {R"({"replay_end":4,"type":"attached"})", R"({"type":"attached","gap":null,"replay_end":4})"},
      {R"({"type":"attached","gap":{"to":5,"from":1,"x":0},"replay_end":5})",
       R"({"type":"attached","gap":{"from":1,"to":5},"replay_end":5})"},
      // Decoding "data" is the consumer's step, not the reader's.
      {R"({"type":"output","seq":0,"data":"not base64!"})", R"({"type":"output","seq":0,"data":"not base64!"})"},
      {R"({"type":"sessions","sessions":[]})", R"({"type":"sessions","sessions":[]})"},
      {" {\"type\":\"lagged\",\"next_seq\":0}\r\n", R"({"type":"lagged","next_seq":0})"},
  };
  for (const auto& c : cases) {
    auto read = Response::decode(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().full_message();
    EXPECT_EQ(*read->encode(), c.reads_as);
  }
}

// Being optional covers absence and null only: an exit code of -1, "0" or 4294967296 is still
// refused, not read as no code. Required members must be present and of the right type, so null
// "data" fails. Errors inside nested objects name the inner member, as with `to` in a gap.
TEST(DaemonResponseTest, MalformedResponsesAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // a part of the reader's message; empty: any error
  } cases[] = {
      {R"({"type":"attached","gap":null})", "missing field `replay_end`"},
      {R"({"type":"attached","gap":{"from":1},"replay_end":2})", "missing field `to`"},
      {R"({"type":"output","data":"aGk="})", "missing field `seq`"},
      {R"({"type":"output","seq":1})", "missing field `data`"},
      {R"({"type":"output","seq":-1,"data":""})", "seq"},
      {R"({"type":"output","seq":1.5,"data":""})", "seq"},
      {R"({"type":"output","seq":1,"data":null})", "data"},
      {R"({"type":"exited","code":4294967296})", "code"},
      {R"({"type":"exited","code":-1})", "code"},
      {R"({"type":"exited","code":"0"})", "code"},
      {R"({"type":"lagged"})", "missing field `next_seq`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"created"})", "missing field `session`"},
      {R"({"type":"sessions","sessions":{}})", "sessions"},
      {R"({"type":"binding","binding":null})", "binding"},
      {R"({"type":"limit","event":{}})", "event"},
      {R"({"type":"ok","type":"ok"})", "duplicate field `type`"},
      {R"({"type":"lagged","next_seq":1,"next_seq":2})", "duplicate field `next_seq`"},
      {R"({"type":"OK"})", "unknown variant `OK`"},
      {R"({"message":"x"})", "missing field `type`"},
      {R"({"type":"ok"}{"type":"ok"})", ""},
      {R"(["ok"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = Response::decode(c.text);
    ASSERT_FALSE(read) << c.text;
    // A partial match leaves the rest of the message free to change; where the expected part is
    // empty, only the refusal is tested.
    EXPECT_NE(read.error().full_message().find(c.error), std::string::npos)
        << c.text << ": " << read.error().full_message();
  }
}

// The message lists the accepted tags in the variant's order, so a new or moved response kind must
// be reflected here.
TEST(DaemonResponseTest, AnUnknownTagListsTheValidOnesInOrder) {
  auto read = Response::decode(R"({"type":"bye"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full_message(),
            "unknown variant `bye`, expected one of `ok`, `created`, `sessions`, `binding`, `attached`, `output`, "
            "`limit`, `live`, `exited`, `lagged`, `error`");
}

// describe() gives text for people, not for the wire: kinds appear by type name, an optional
// member as None or Some(...), and quotes inside strings are escaped. A session is the exception,
// shown as its compact JSON.
TEST(DaemonResponseTest, DescribeNamesTheKindAndItsMembers) {
  struct Case {
    Response response;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Response::Ok{}, "Ok"});
  cases.push_back({Response::Live{}, "Live"});
  cases.push_back({Response::Error{"say \"no\""}, R"(Error { message: "say \"no\"" })"});
  cases.push_back({Response::Exited{}, "Exited { code: None }"});
  cases.push_back({Response::Exited{3}, "Exited { code: Some(3) }"});
  cases.push_back({Response::Lagged{7}, "Lagged { next_seq: 7 }"});
  cases.push_back({Response::Output{5, "aGk="}, R"(Output { seq: 5, data: "aGk=" })"});
  // Nested case: the gap is wrapped in Some(...) and then named with its own members, so {0, 2}
  // becomes Some(SeqGap { from: 0, to: 2 }).
  cases.push_back({Response::Attached{SeqGap{0, 2}, 9}, "Attached { gap: Some(SeqGap { from: 0, to: 2 }), replay_end: 9 }"});
  cases.push_back({Response::Attached{std::nullopt, 9}, "Attached { gap: None, replay_end: 9 }"});
  cases.push_back({Response::Created{running_shell()}, "Created { session: " + info_json(running_shell()) + " }"});
  for (const auto& c : cases) EXPECT_EQ(describe(c.response), c.text);
  // Only the opening is checked, so the event's later members can change without breaking this.
  // The agent appears here as Claude, while the wire form writes "claude".
  EXPECT_NE(describe(Response::Limit{usage_limit()}).find("Limit { event: LimitEvent { agent: Claude"),
            std::string::npos);
}

}  // namespace
}  // namespace corvandel::daemon::protocol
