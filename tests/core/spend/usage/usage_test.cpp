/*
 * Checks how token usage is read from session transcripts. The tests build a Codex rollout or a
 * Claude transcript line by line, write it to a temporary folder and pass its path to snapshot
 * through a session reference. Codex events carry running totals, so the latest replaces the
 * earlier ones; Claude messages carry their own counts, which are summed by message id. From the
 * size of the context and the model's window follow a percentage and a level, which stay absent or
 * unknown when either number is missing.
 */
#include "core/spend/usage/usage.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/spend/usage/usage_internal.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::usage {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using nlohmann::json;
using corvandel::testing::ClaudeTranscript;
using corvandel::testing::CodexRollout;
using corvandel::testing::TempDir;

// Sets no more than the id and the path. The id comes back in the snapshot as given: the Codex
// tests expect "s-1" although the rollout is built with "r-1".
model::SessionRef session_at(const fs::path& path, std::string id = "s-1") {
  model::SessionRef session;
  session.id = std::move(id);
  session.native_path = path;
  return session;
}

// The model is taken as JSON so that a test can pass something other than a string, such as 42.
json turn_context(const json& model) {
  return json{{"timestamp", "2025-01-02T03:04:06.000Z"},
              {"type", "turn_context"},
              {"payload", {{"cwd", "/work"}, {"approval_policy", "never"}, {"model", model}}}};
}

// A "token_count" event payload; a null window leaves the key out.
json token_count(const json& input, const json& output, const json& cached, const json& last_input,
                 const json& window = nullptr) {
  // The counts are JSON values, which lets tests put in negative, fractional, textual or null
  // ones. The first block holds totals for the session, the second the last request, whose input
  // is read as the size of the context.
  json info = {{"total_token_usage",
                {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output},
                 {"reasoning_output_tokens", 0}, {"total_tokens", 0}}},
               {"last_token_usage", {{"input_tokens", last_input}, {"output_tokens", 1}}}};
  if (!window.is_null()) info["model_context_window"] = window;
  return json{{"type", "token_count"}, {"info", info}};
}

// Like the Codex helper, takes JSON for the id and counts so that wrong types can be tried.
json claude_usage(const json& id, const std::string& model, const json& input, const json& output,
                  const json& cache_read, const json& cache_creation) {
  return json{{"type", "assistant"},
              {"sessionId", "c-1"},
              {"message",
               {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", json::array()},
                {"usage",
                 {{"input_tokens", input},
                  {"output_tokens", output},
                  {"cache_read_input_tokens", cache_read},
                  {"cache_creation_input_tokens", cache_creation}}}}}};
}

Result<UsageSnapshot> codex_snapshot(const CodexRollout& rollout, const TempDir& dir) {
  return snapshot(AgentName::Codex, session_at(rollout.write(dir.path())));
}

Result<UsageSnapshot> claude_snapshot(const ClaudeTranscript& transcript, const TempDir& dir) {
  return snapshot(AgentName::Claude, session_at(transcript.write(dir.path()), "c-1"));
}

TEST(CodexUsage, LatestTokenCountReplacesTheTotals) {
  TempDir dir;
  CodexRollout rollout("r-1", "/work");
  // The null info, the broken line, the blank line and the model 42 must each be passed over
  // without ending the read. The final record has a token count as its payload but the wrong outer
  // type, so its ones must not replace the totals.
  rollout.record(turn_context("gpt-5-codex"))
      .event(token_count(1000, 200, 300, 900, 400000))
      .user_event("go on")
      .event(json{{"type", "token_count"}, {"info", nullptr}})
      .raw("{not json")
      .raw("")
      .record(turn_context(42))
      .record(turn_context("gpt-5.1-codex-max"))
      .event(token_count(5000, 700, 2500, 4000))
      .record(json{{"type", "response_item"}, {"payload", token_count(1, 1, 1, 1, 1)}});
  auto got = codex_snapshot(rollout, dir);
  ASSERT_TRUE(got) << got.error().full_message();

  UsageSnapshot want;
  want.session_id = "s-1";
  want.agent = AgentName::Codex;
  want.model = "gpt-5.1-codex-max";
  want.input_tokens = 5000;
  want.output_tokens = 700;
  want.cache_read_tokens = 2500;
  want.cache_creation_tokens = 0;
  // The last request's input, not the running total of 5000.
  want.context_tokens = 4000;
  want.context_window = 400000;  // the first event's, kept
  // 4000 of 400000 tokens.
  want.context_percent = 1.0f;
  want.level = ContextLevel::Normal;
  EXPECT_EQ(*got, want);
  // For Codex the 2500 cached tokens are already part of the 5000 input tokens, so adding the two
  // would count them twice.
  EXPECT_TRUE(got->input_includes_cache_read());
}

TEST(CodexUsage, NoTokenCountLeavesTotalsEmpty) {
  TempDir dir;
  CodexRollout rollout("r-1", "/work");
  rollout.record(turn_context("gpt-5.1-codex-max")).user_event("hello");
  auto got = codex_snapshot(rollout, dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_tokens + got->output_tokens + got->cache_read_tokens, 0u);
  // The window is known here but the context is not, which leaves the percentage absent and the
  // level unknown.
  EXPECT_EQ(got->context_tokens, std::nullopt);
  EXPECT_EQ(got->context_window, 272000u);  // from the model's name
  EXPECT_EQ(got->context_percent, std::nullopt);
  EXPECT_EQ(got->level, ContextLevel::Unknown);
}

TEST(CodexUsage, LevelFollowsTheShareOfTheWindow) {
  struct Case {
    json last_input;
    json window;
    std::optional<float> percent;
    ContextLevel level;
  };
  // 244800 is exactly 90 percent of 272000 and 190400 exactly 70, so both levels begin at their
  // bound. A share above 100 percent is kept as it is. A window of zero gives no percentage
  // instead of a division by zero, and a negative or fractional context counts as absent.
  const std::vector<Case> cases = {
      {245000, 272000, 90.07353f, ContextLevel::Critical},
      {244800, 272000, 90.0f, ContextLevel::Critical},
      {200000, 272000, 73.52941f, ContextLevel::High},
      {190400, 272000, 70.0f, ContextLevel::High},
      {100000, 272000, 36.764706f, ContextLevel::Normal},
      {300000, 272000, 110.29412f, ContextLevel::Critical},
      {0, 272000, 0.0f, ContextLevel::Normal},
      {100000, 0, std::nullopt, ContextLevel::Unknown},
      {-5, 272000, std::nullopt, ContextLevel::Unknown},
      {1.5, 272000, std::nullopt, ContextLevel::Unknown},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CodexRollout rollout("r-1", "/work");
    // No turn context is written, so the window can come from the event alone.
    rollout.event(token_count(1, 1, 0, c.last_input, c.window));
    auto got = codex_snapshot(rollout, dir);
    ASSERT_TRUE(got);
    SCOPED_TRACE(c.last_input.dump() + " of " + c.window.dump());
    if (c.percent) {
      ASSERT_TRUE(got->context_percent);
      EXPECT_FLOAT_EQ(*got->context_percent, *c.percent);
    } else {
      EXPECT_EQ(got->context_percent, std::nullopt);
    }
    EXPECT_EQ(got->level, c.level);
  }
}

TEST(CodexUsage, CountsThatAreNoUnsignedIntegersReadAsZeroOrAbsent) {
  TempDir dir;
  CodexRollout rollout("r-1", "/work");
  // By position these are input, output, cached, last input and window. Bad totals become zero,
  // while a bad context or window becomes absent, since zero there would look like a real reading.
  rollout.event(token_count(-1, 2.5, "3", nullptr, -272000));
  auto got = codex_snapshot(rollout, dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_tokens, 0u);
  EXPECT_EQ(got->output_tokens, 0u);
  EXPECT_EQ(got->cache_read_tokens, 0u);
  EXPECT_EQ(got->context_tokens, std::nullopt);
  EXPECT_EQ(got->context_window, std::nullopt);  // and no model to fall back on
  EXPECT_EQ(got->level, ContextLevel::Unknown);
}

TEST(ClaudeUsage, CountsEachMessageOnceWithItsLatestRecord) {
  TempDir dir;
  ClaudeTranscript transcript("c-1", "/work");
  // msg_A is recorded three times and its latest counts, 11 and 7, replace the earlier ones
  // instead of adding to them; with msg_B that makes 31 input and 9 output tokens. The record with
  // the number 7 as its id and the one of type user contribute nothing, not even a model.
  transcript.summary("a session")
      .user("hello")
      .record(claude_usage("msg_A", "claude-opus-4-5", 10, 1, 0, 0))
      .record(claude_usage("msg_A", "claude-opus-4-5", 10, 5, 0, 0))
      .record(claude_usage("msg_B", "claude-opus-4-5", 20, 2, 100, 30))
      .record(claude_usage("msg_A", "claude-sonnet-4-6[1m]", 11, 7, 1000, 50))
      .record(claude_usage(7, "claude-haiku-4-5", 999, 999, 999, 999))
      .record(json{{"type", "user"}, {"message", {{"id", "msg_C"}, {"usage", {{"input_tokens", 999}}}}}})
      .raw("{broken");
  auto got = claude_snapshot(transcript, dir);
  ASSERT_TRUE(got) << got.error().full_message();

  UsageSnapshot want;
  want.session_id = "c-1";
  want.agent = AgentName::Claude;
  want.model = "claude-sonnet-4-6[1m]";
  want.input_tokens = 11 + 20;
  want.output_tokens = 7 + 2;
  want.cache_read_tokens = 1000 + 100;
  want.cache_creation_tokens = 50 + 30;
  // Claude reports cached tokens apart from the input, so the context is the sum of all three. A
  // later record of msg_A does not move it behind msg_B.
  want.context_tokens = 20 + 100 + 30;  // msg_B: the id first seen last
  want.context_window = 1000000;
  // 150 of 1000000 tokens, as a percentage.
  want.context_percent = 0.015f;
  want.level = ContextLevel::Normal;
  EXPECT_EQ(*got, want);
  // The opposite of Codex: cache reads come on top of the input tokens.
  EXPECT_FALSE(got->input_includes_cache_read());
}

TEST(ClaudeUsage, MissingUsageAndOddCountsReadAsZero) {
  TempDir dir;
  ClaudeTranscript transcript("c-1", "/work");
  // A message without usage still counts as a message: it supplies the model and, being the last
  // id seen, a context of zero. That is why the context is 0 here and not absent. The capitals in
  // the name check that the window is found regardless of case.
  json bare = claude_usage("msg_A", "Claude-Opus-4-5", 0, 0, 0, 0);
  bare["message"].erase("usage");
  transcript.record(claude_usage("msg_B", "x", -3, 1.5, "4", nullptr)).record(bare);
  auto got = claude_snapshot(transcript, dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_tokens + got->output_tokens + got->cache_read_tokens + got->cache_creation_tokens, 0u);
  EXPECT_EQ(got->context_tokens, 0u);
  EXPECT_EQ(got->context_window, 200000u);
  EXPECT_EQ(got->context_percent, 0.0f);
  EXPECT_EQ(got->model, "Claude-Opus-4-5");
}

TEST(ClaudeUsage, NoAssistantMessagesGiveAnEmptySnapshot) {
  TempDir dir;
  ClaudeTranscript transcript("c-1", "/work");
  transcript.summary("s").user("hello");
  auto got = claude_snapshot(transcript, dir);
  ASSERT_TRUE(got);
  // Without an assistant message there is no context at all, unlike the zero of a message that has
  // no usage.
  EXPECT_EQ(got->context_tokens, std::nullopt);
  EXPECT_EQ(got->model, std::nullopt);
  EXPECT_EQ(got->context_window, std::nullopt);
  EXPECT_EQ(got->level, ContextLevel::Unknown);
}

TEST(UsageTranscriptReading, StopsAtTheFirstLineThatIsNoUtf8) {
  TempDir dir;
  ClaudeTranscript transcript("c-1", "/work");
  // Broken JSON costs one line, but a byte that is not UTF-8 ends the read. What came before it
  // still stands and the call succeeds, so msg_B is missing from the totals without an error.
  transcript.record(claude_usage("msg_A", "claude-opus-4-5", 10, 1, 0, 0))
      .raw("{\"type\":\"assistant\",\"note\":\"\xff\"}")
      .record(claude_usage("msg_B", "claude-opus-4-5", 20, 2, 0, 0));
  auto got = claude_snapshot(transcript, dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_tokens, 10u);
  EXPECT_EQ(got->context_tokens, 10u);
}

TEST(UsageTranscriptReading, AcceptsCrlfAndALastLineWithoutLineFeed) {
  TempDir dir;
  fs::path path = dir / "rollout.jsonl";
  std::string first = turn_context("gpt-5").dump();
  std::string second = json{{"type", "event_msg"}, {"payload", token_count(7, 3, 1, 5)}}.dump();
  // The middle line consists of a lone carriage return and must pass as blank. The last line has
  // no line feed and must not be dropped.
  corvandel::testing::write_file(path, first + "\r\n\r\n" + second);
  auto got = snapshot(AgentName::Codex, session_at(path));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model, "gpt-5");
  EXPECT_EQ(got->input_tokens, 7u);
  EXPECT_EQ(got->context_tokens, 5u);
}

TEST(UsageSnapshotOf, OtherAgentsReadNothing) {
  TempDir dir;
  fs::path missing = dir / "nowhere.jsonl";
  for (AgentName agent : model::ALL_AGENTS) {
    // The remaining agents get an empty snapshot without their transcript being opened: the path
    // does not exist, yet the call succeeds.
    if (agent == AgentName::Claude || agent == AgentName::Codex) continue;
    auto got = snapshot(agent, session_at(missing, "x-9"));
    ASSERT_TRUE(got) << agent;
    UsageSnapshot want;
    want.session_id = "x-9";
    want.agent = agent;
    want.level = ContextLevel::Unknown;
    EXPECT_EQ(*got, want) << agent;
  }
}

TEST(UsageSnapshotOf, UnopenableTranscriptFails) {
  TempDir dir;
  fs::path missing = dir / "gone.jsonl";
  for (auto [agent, label] : {std::pair{AgentName::Codex, "Codex"}, std::pair{AgentName::Claude, "Claude"}}) {
    model::AgentInstall install{agent, "/usr/bin/true", "1.0", "path", dir.path()};
    auto got = snapshot(agent, install, session_at(missing));
    ASSERT_FALSE(got) << agent;
    EXPECT_EQ(got.error().message(), std::string("could not read ") + label + " session " + missing.string());
    // The I/O error stays reachable behind the message, so callers can tell a missing file from
    // other failures.
    ASSERT_NE(got.error().io_error(), nullptr);
    EXPECT_EQ(got.error().io_error()->kind, IoKind::NotFound);
  }
}

TEST(UsageContextWindow, ByModelName) {
  // The million-token marker counts in either case but needs a Claude name in front of it, as
  // "[1m]" alone has no window. "claude-via-gpt-5" fits both families and takes Claude's 200000.
  // "codex" is found inside a longer name, while "gpt-4o" and "o4-mini" match nothing.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"claude-sonnet-4-6[1m]", 1000000}, {"CLAUDE-OPUS-4-5[1M]", 1000000}, {"Claude-Opus-4-5", 200000},
      {"[1m]", std::nullopt},             {"gpt-5.1-codex-max", 272000},    {"GPT-5", 272000},
      {"my-codex", 272000},               {"claude-via-gpt-5", 200000},     {"o4-mini", std::nullopt},
      {"gpt-4o", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [name, window] : cases) EXPECT_EQ(context_window(name), window) << name;
}

}  // namespace
}  // namespace corvandel::usage
