/*
 * Pins the JSON form of session specs, states and infos in both directions. Text goes through the
 * strict parser and then a reader, which yields a value or an error; values go through a writer
 * and are compared as compact text, so key order counts as well. The tables try the edges of each
 * integer width, absent and null members, and unknown keys. Writing can fail too, when a path is
 * not valid UTF-8.
 */
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/terminal/daemon/descriptions.h"

namespace corvandel::daemon {
namespace {

using model::AgentName;

// Joins both stages into one result: TRY returns early with the parser's error, and otherwise the
// reader's own result is passed on. The return type is taken from the reader by decltype, which
// does not run the call. A refusal may therefore come from either stage.
template <class Read>
auto parse_with(Read read, const std::string& text) -> decltype(read(nlohmann::json())) {
  return read(TRY(util::parse_strict(text)));
}

// Dereferences the writer's result unchecked, so it is only for specs that can be written; paths
// that are not UTF-8 are tested without it.
std::string spec_text(const SessionSpec& session_spec) { return util::to_compact(*session_spec_json(session_spec)); }
std::string info_text(const SessionInfo& info) { return util::to_compact(*session_info_json(info)); }

// Leaves the object open after a comma, so each case supplies the remaining members and the
// closing brace.
const std::string kSpecStart = R"({"target":{"kind":"shell"},"cwd":"/work",)";

TEST(SessionSpecJson, OptionalFlagsAndIntegerWidths) {
  auto minimal = parse_with(read_session_spec, kSpecStart + R"("cols":80,"rows":24})");
  ASSERT_TRUE(minimal) << minimal.error().full_message();
  EXPECT_FALSE(minimal->fresh);
  EXPECT_EQ(minimal->after_pid, std::nullopt);
  // Members that were absent on reading are still written, with their defaults, so the text read
  // and the text written differ here.
  EXPECT_EQ(spec_text(*minimal), kSpecStart + R"("cols":80,"rows":24,"fresh":false,"afterPid":null})");

  // The values sit at the ends of their ranges: 0 and 65535 for the 16-bit sizes, and 4294967295,
  // the largest 32-bit number, for the process id.
  SessionSpec agent{terminal::TerminalTarget::agent(AgentName::Codex), "/w", 0, 65535, true, 4294967295u};
  EXPECT_EQ(spec_text(agent),
            R"({"target":{"kind":"agent","agent":"codex"},"cwd":"/w","cols":0,"rows":65535,"fresh":true,)"
            R"("afterPid":4294967295})");
  EXPECT_EQ(parse_with(read_session_spec, spec_text(agent)), agent);

  struct Case {
    std::string rest;
    bool reads;
  };
  // Unknown keys are ignored, but numbers must be written as integers: 80.0 and 8e1 equal eighty
  // and are refused all the same. 65536 and 4294967296 are one past their widths. A null is taken
  // for afterPid and refused for fresh, and a repeated key is refused even with an equal value.
  const Case cases[] = {
      {R"("cols":0,"rows":0,"afterPid":null,"unknown":[1],"unknown2":{}})", true},
      {R"("cols":-1,"rows":24})", false},
      {R"("cols":80.5,"rows":24})", false},
      {R"("cols":80.0,"rows":24})", false},
      {R"("cols":8e1,"rows":24})", false},
      {R"("cols":"80","rows":24})", false},
      {R"("cols":65536,"rows":24})", false},
      {R"("cols":80,"rows":24,"fresh":null})", false},
      {R"("cols":80,"rows":24,"afterPid":4294967296})", false},
      {R"("cols":80,"rows":24,"afterPid":-1})", false},
      {R"("cols":80,"rows":24,"cols":80})", false},
      {R"("rows":24})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_with(read_session_spec, kSpecStart + c.rest).has_value(), c.reads) << c.rest;
  }
  // The target is stricter than the spec around it: an unknown key inside it is refused, while one
  // beside it is ignored.
  EXPECT_FALSE(parse_with(read_session_spec, R"({"target":{"kind":"shell","x":1},"cwd":"/w","cols":1,"rows":1})"));
}

TEST(SessionStateJson, TagsAndMembers) {
  struct Case {
    std::string text;
    std::optional<SessionState> state;
    std::string written;
  };
  using S = SessionState;
  // Each row gives the input, the expected state and the text written back. Members that do not
  // belong to a kind are dropped, such as the message on "running". An exit without a code reads
  // like a null code and is written as null, whereas a failed state must have its message.
  const Case cases[] = {
      {R"({"kind":"pending"})", S{S::Pending{}}, R"({"kind":"pending"})"},
      {R"({"kind":"running","message":"x"})", S{S::Running{}}, R"({"kind":"running"})"},
      {R"({"code":3,"kind":"stopped"})", S{S::Stopped{}}, R"({"kind":"stopped"})"},
      {R"({"kind":"interrupted","message":"m"})", S{S::Interrupted{"m"}}, R"({"kind":"interrupted","message":"m"})"},
      {R"({"kind":"exited"})", S{S::Exited{}}, R"({"kind":"exited","code":null})"},
      {R"({"kind":"exited","code":null})", S{S::Exited{}}, R"({"kind":"exited","code":null})"},
      {R"({"kind":"exited","code":4294967295})", S{S::Exited{4294967295u}}, R"({"kind":"exited","code":4294967295})"},
      {R"({"kind":"failed","message":"no: cause"})", S{S::Failed{"no: cause"}},
       R"({"kind":"failed","message":"no: cause"})"},
      {R"({"kind":"failed"})", std::nullopt, ""},
      {R"({"kind":"interrupted","message":null})", std::nullopt, ""},
      {R"({"kind":"Running"})", std::nullopt, ""},
      {R"({"kind":"exited","code":-1})", std::nullopt, ""},
      {R"({"kind":"pending","kind":"pending"})", std::nullopt, ""},
      {R"({"message":"x"})", std::nullopt, ""},
      {R"({"kind":1})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = parse_with(read_session_state, c.text);
    // Compares whether reading succeeded before touching the value, so rows that expect a refusal
    // stop at the next line.
    ASSERT_EQ(read.has_value(), c.state.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(*read, *c.state) << c.text;
    EXPECT_EQ(util::to_compact(session_state_json(*read)), c.written) << c.text;
  }
  EXPECT_TRUE(S{S::Pending{}}.is_live());
  EXPECT_TRUE(S{S::Running{}}.is_live());
  EXPECT_FALSE(S{S::Stopped{}}.is_live());
  EXPECT_FALSE(S{S::Exited{}}.is_live());
}

const std::string kInfoStart = R"({"id":"2b0c1e8a-5d4f-4c3b-8a9e-7f6d5c4b3a21","target":{"kind":"shell"},"cwd":"/w",)";

TEST(SessionInfoJson, EveryKeyWrittenNullsForAbsentValues) {
  // Leaves out pid, lastLimit, nativeSession and recoveryError, which must then appear as nulls in
  // the written text, and adds an unknown key that must not.
  auto read = parse_with(read_session_info, kInfoStart + R"("createdAt":7,"state":{"kind":"pending"},)"
                                                         R"("firstSeq":5,"nextSeq":5,"later":true})");
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(read->pid, std::nullopt);
  EXPECT_EQ(info_text(*read), kInfoStart + R"("createdAt":7,"pid":null,"state":{"kind":"pending"},"firstSeq":5,)"
                                           R"("nextSeq":5,"lastLimit":null,"nativeSession":null,"recoveryError":null})")
      << "the unknown key is gone";

  // Starts from the parsed minimal info and fills in each optional member, so that the round trip
  // covers the nested objects as well.
  SessionInfo full = *read;
  full.target = terminal::TerminalTarget::agent(AgentName::Codex);
  full.pid = 4242;
  full.state = SessionState{SessionState::Exited{0}};
  full.last_limit = limits::LimitEvent{AgentName::Codex, limits::LimitKind::RateLimit, limits::LimitSource::PtyPattern,
                                       limits::Confidence::High, std::nullopt, "rate limited", 99};
  full.native_session = workflows::NativeTaskSession{AgentName::Codex, "s-1", "/w", "/h/.codex/s.jsonl"};
  full.recovery_error = "could not save";
  auto back = parse_with(read_session_info, info_text(full));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(info_text(*back), info_text(full));
  // Equal text on both sides could still hide a member that is lost or misnamed in both, so parts
  // of the text are also checked literally.
  EXPECT_NE(info_text(full).find(R"("pid":4242,"state":{"kind":"exited","code":0},)"), std::string::npos);
  EXPECT_NE(info_text(full).find(R"("nativeSession":{"agent":"codex","id":"s-1","cwd":"/w",)"
                                 R"("nativePath":"/h/.codex/s.jsonl"},"recoveryError":"could not save"})"),
            std::string::npos);
}

TEST(SessionInfoJson, RequiredKeysAndWidths) {
  // Ends in a comma so that it can stand between other members; every row below has something
  // after it.
  const std::string state = R"("state":{"kind":"running"},)";
  struct Case {
    std::string rest;
    bool reads;
  };
  // The first row holds the largest 64-bit number as createdAt and a null pid. The next three each
  // lack one required key, and the rest hold a negative time, a pid of 2 to the power 32, and a
  // limit that is not an object.
  const Case cases[] = {
      {R"("createdAt":18446744073709551615,"pid":null,)" + state + R"("firstSeq":0,"nextSeq":0})", true},
      {state + R"("firstSeq":0,"nextSeq":0})", false},
      {R"("createdAt":1,)" + state + R"("nextSeq":0})", false},
      {R"("createdAt":1,)" + state + R"("firstSeq":0})", false},
      {R"("createdAt":-1,)" + state + R"("firstSeq":0,"nextSeq":0})", false},
      {R"("createdAt":1,"pid":4294967296,)" + state + R"("firstSeq":0,"nextSeq":0})", false},
      {R"("createdAt":1,"lastLimit":"x",)" + state + R"("firstSeq":0,"nextSeq":0})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_with(read_session_info, kInfoStart + c.rest).has_value(), c.reads) << c.rest;
  }
}

TEST(SessionDescriptionsJson, PathsThatAreNotUtf8CannotBeWritten) {
  // JSON text is Unicode, and the byte 0xff cannot be part of UTF-8. The refusal has to come from
  // the writer as a failed result, since nlohmann's dump throws on such a string by default.
  EXPECT_FALSE(session_spec_json(SessionSpec{terminal::TerminalTarget::shell(), "/w/\xff", 1, 1, false, std::nullopt}));
  SessionInfo info;
  info.cwd = "/w";
  // The folder paths are valid here and only the nested native path is not, so the check must
  // reach into the session's members.
  info.native_session = workflows::NativeTaskSession{AgentName::Codex, "s", "/w", "/s/\xfe"};
  EXPECT_FALSE(session_info_json(info));
}

}  // namespace
}  // namespace corvandel::daemon
