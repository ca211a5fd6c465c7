/*
 * Pins down the text and JSON forms of the agent model: agent names, session references and
 * handoff documents. Names are read in two ways, leniently from typed text and strictly from JSON,
 * and both refusals list the accepted ids. Session references are written to JSON and read back,
 * with the limits on times and paths checked in each direction. A handoff document is built from a
 * session reference, and its display texts and the order in which its message lines are read are
 * checked as well.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/model_internal.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/json.h"

namespace corvandel::model {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The tail shared by the refusals of agent_name_from_str. It follows the order of ALL_AGENTS and
// leaves out the aliases, so a new agent changes this text too.
constexpr std::string_view kExpectedIds =
    "; expected claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes";

TEST(AgentName, OrderIdsAndDebugNames) {
  const char* ids[] = {"claude", "codex", "opencode", "agy", "pi", "goose",
                       "copilot", "muse", "kilo", "kimi", "grok", "hermes"};
  const char* debug[] = {"Claude", "Codex", "OpenCode", "Agy", "Pi", "Goose",
                         "Copilot", "Muse", "Kilo", "Kimi", "Grok", "Hermes"};
  static_assert(sizeof(AgentName) == 1);
  // An agent's numeric value is also its position in ALL_AGENTS and in the two lists above, so all
  // of them must keep one order.
  for (size_t i = 0; i < ALL_AGENTS.size(); ++i) {
    AgentName agent = ALL_AGENTS[i];
    EXPECT_EQ(static_cast<size_t>(agent), i);
    EXPECT_EQ(id(agent), ids[i]);
    EXPECT_EQ(to_string(agent), ids[i]);
    EXPECT_EQ(debug_name(agent), debug[i]);
    EXPECT_EQ(fmt::format("{}", agent), ids[i]);
  }
}

TEST(AgentName, FromStrLowersAsciiAndTakesAliases) {
  struct Case {
    std::string text;
    AgentName agent;
  };
  // Case is folded before the aliases are compared, so "Kilo-Code" and "ANTIGRAVITY" are found
  // just like their lower-case forms.
  const Case accepted[] = {
      {"CLAUDE", AgentName::Claude},          {"Claude", AgentName::Claude},
      {"GitHub-Copilot", AgentName::Copilot}, {"Kilo-Code", AgentName::Kilo},
      {"kilocode", AgentName::Kilo},          {"ANTIGRAVITY", AgentName::Agy},
      {"kimi-code", AgentName::Kimi},         {"grok-build", AgentName::Grok},
      {"OpenCode", AgentName::OpenCode},      {"hermes", AgentName::Hermes},
  };
  for (const auto& c : accepted) {
    auto parsed = agent_name_from_str(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.agent) << c.text;
  }
}

TEST(AgentName, FromStrRefusesWithQuotedInput) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The input is not trimmed, and an underscore does not stand in for a hyphen. The message quotes
  // the text with quotation marks, backslashes and line feeds escaped, so even an empty name or
  // one with a line break is shown clearly on one line.
  const Case refused[] = {
      {"Foo", "\"Foo\""},
      {"", "\"\""},
      {" claude", "\" claude\""},
      {"kimi_code", "\"kimi_code\""},
      {"copilot-cli", "\"copilot-cli\""},
      {"say \"hi\"\\\n", "\"say \\\"hi\\\"\\\\\\n\""},
      // A non-ASCII capital is not lowered.
      {"CLAUDÉ", "\"CLAUDÉ\""},
  };
  for (const auto& c : refused) {
    auto parsed = agent_name_from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().full_message(), "unknown agent " + c.quoted + std::string(kExpectedIds));
  }
}

// Unlike agent_name_from_str, the JSON reader takes neither aliases nor other letter cases:
// "Codex" and "kilocode" are refused here though both are accepted as typed text. Numbers and null
// are refused with the same list of ids.
TEST(AgentName, JsonIsTheExactIdOnly) {
  for (AgentName agent : ALL_AGENTS) {
    json written = agent;
    EXPECT_EQ(written, json(std::string(id(agent))));
    auto back = read_agent_name(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, agent);
  }
  for (const json& value : {json("Codex"), json("kilocode"), json("github-copilot"), json(3), json(nullptr)}) {
    auto read = read_agent_name(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_NE(read.error().full_message().find("`claude`, `codex`, `opencode`"), std::string::npos)
        << read.error().full_message();
  }
  EXPECT_EQ(read_agent_name(json("Codex")).error().full_message(),
            "unknown variant `Codex`, expected one of `claude`, `codex`, `opencode`, `agy`, `pi`, `goose`, "
            "`copilot`, `muse`, `kilo`, `kimi`, `grok`, `hermes`");
}

SessionRef sample_session() {
  // The 5 nanoseconds show whether the fraction survives the round trip. The expression compiles
  // only where system_clock ticks finely enough to hold nanoseconds exactly.
  return SessionRef{"abc", "/work/project", system_clock::time_point(seconds(1'700'000'000) + nanoseconds(5)),
                    std::nullopt, "/home/u/.claude/projects/x/abc.jsonl"};
}

TEST(SessionRef, JsonShapeAndRoundTrip) {
  SessionRef session = sample_session();
  auto written = session_ref_json(session);
  ASSERT_TRUE(written);
  // Comparing the compact text also fixes the key order and shows that a missing title is written
  // as null rather than left out.
  EXPECT_EQ(util::to_compact(*written),
            R"({"id":"abc","cwd":"/work/project","updated_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":5},)"
            R"("title":null,"native_path":"/home/u/.claude/projects/x/abc.jsonl"})");
  auto back = read_session_ref(json::parse(util::to_compact(*written)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, session);

  session.title = "Fix the build";
  // A default time_point is the epoch, so both numbers must be written as 0.
  session.updated_at = system_clock::time_point();
  auto titled = session_ref_json(session);
  ASSERT_TRUE(titled);
  EXPECT_EQ((*titled)["title"], "Fix the build");
  EXPECT_EQ(util::to_compact((*titled)["updated_at"]), R"({"secs_since_epoch":0,"nanos_since_epoch":0})");
}

TEST(SessionRef, ReadingRules) {
  // The title is absent and an unknown key is present; neither stops the reading. The nanoseconds
  // make 2.5 seconds, so 10 becomes 12.5.
  json base = json::parse(
      R"({"id":"a","cwd":"/w","updated_at":{"secs_since_epoch":10,"nanos_since_epoch":2500000000},"native_path":"/n","extra":1})");
  auto read = read_session_ref(base);
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_FALSE(read->title);
  // Nanoseconds beyond a second carry into the seconds.
  EXPECT_EQ(read->updated_at, system_clock::time_point(seconds(12) + milliseconds(500)));

  json missing_path = base;
  missing_path.erase("native_path");
  auto refused = read_session_ref(missing_path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_message().find("missing field `native_path`"), std::string::npos);

  json overflow = base;
  // This many seconds cannot be held by a system_clock time, and must be refused rather than wrap
  // round to a wrong date.
  overflow["updated_at"]["secs_since_epoch"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(read_session_ref(overflow));
  json no_nanos = base;
  // Both parts of the time are required; missing nanoseconds are not read as 0.
  no_nanos["updated_at"].erase("nanos_since_epoch");
  EXPECT_FALSE(read_session_ref(no_nanos));
}

// Writing can fail as well as reading, so callers must check the result. A time before the epoch
// has no form in this layout, and the byte 0xFF is never valid in UTF-8, which JSON text must be.
TEST(SessionRef, UnwritableValuesFail) {
  SessionRef before_epoch = sample_session();
  before_epoch.updated_at = system_clock::time_point(seconds(-1));
  EXPECT_FALSE(session_ref_json(before_epoch));
  SessionRef bad_path = sample_session();
  bad_path.native_path = std::string("/tmp/\xff.jsonl");
  EXPECT_FALSE(session_ref_json(bad_path));
}

// The document takes the session's id, paths and messages. Everything else, such as the goal, git
// details and lists, starts out empty for the caller to fill in.
TEST(HandoffDoc, CreateCopiesIdentityButNotTitle) {
  SessionRef source = sample_session();
  source.title = "A title";
  auto doc = HandoffDoc::create(AgentName::Codex, source, Fidelity::Partial, {{Role::User, "hi"}});
  EXPECT_EQ(doc.agent, AgentName::Codex);
  EXPECT_EQ(doc.session_id, source.id);
  EXPECT_EQ(doc.native_path, source.native_path);
  EXPECT_EQ(doc.cwd, source.cwd);
  EXPECT_EQ(doc.fidelity, Fidelity::Partial);
  EXPECT_EQ(doc.messages, (std::vector<HandoffMessage>{{Role::User, "hi"}}));
  EXPECT_FALSE(doc.goal || doc.note || doc.git_head || doc.git_status || doc.diff_stat);
  EXPECT_TRUE(doc.files.empty() && doc.decisions.empty() && doc.next_steps.empty() && doc.limitations.empty() &&
              doc.commits.empty() && doc.hunks.empty() && doc.chain.empty());
  // 2026-01-02T03:04:05.678Z: three fractional digits and Z.
  ASSERT_EQ(doc.created_at.size(), 24u) << doc.created_at;
  // The time is the moment of creation, so only its shape can be checked: 19 characters up to the
  // seconds, then the dot at index 19, three digits and Z make 24.
  EXPECT_EQ(doc.created_at[19], '.');
  EXPECT_EQ(doc.created_at.back(), 'Z');
}

TEST(HandoffDoc, DisplayTexts) {
  EXPECT_EQ(display(Fidelity::Full), "full");
  EXPECT_EQ(display(Fidelity::Partial), "partial");
  EXPECT_EQ(display(Fidelity::MetadataOnly), "metadata-only");
  EXPECT_EQ(fmt::format("{}", Fidelity::MetadataOnly), "metadata-only");
  EXPECT_EQ(debug_name(Role::User), "User");
  EXPECT_EQ(debug_name(Role::Assistant), "Assistant");
}

// Messages are taken from last to first, but the lines inside each keep their order: "word" from
// the newer message comes before "first" and "second". Lines are trimmed, and those left empty are
// dropped. The function takes pointers, so the messages must outlive the call.
TEST(HandoffDoc, NonBlankLinesReadLastMessageFirst) {
  HandoffMessage older{Role::Assistant, "first\n  second  \n"};
  HandoffMessage newer{Role::Assistant, "\n  word"};
  HandoffMessage blank{Role::Assistant, " \n\t\n"};
  EXPECT_EQ(non_blank_lines({&newer}), (std::vector<std::string>{"word"}));
  EXPECT_EQ(non_blank_lines({&older, &newer}), (std::vector<std::string>{"word", "first", "second"}));
  EXPECT_TRUE(non_blank_lines({&blank}).empty());
}

}  // namespace
}  // namespace corvandel::model
