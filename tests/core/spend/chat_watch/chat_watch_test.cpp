// The limit watch's verdict at the end of a chat run, and the cost watch
// notices as the window receives them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/spend/chat_watch/chat_watch.h"
#include "core/spend/limit_history/limit_history.h"
#include "tests/support/test_support.h"

namespace corvandel::limit_watch {
namespace {

// Plays a whole run: lines in order, then the verdict. The verdict is called on an rvalue, so a
// watch is finished after it. A code of nullopt stands for a run that ended without an exit code.
std::optional<limits::LimitEvent> verdict_after(const std::string& agent, const std::vector<std::string>& lines,
                                                std::optional<int> code, bool cancelled = false) {
  LimitWatch watch(agent);
  for (const std::string& line : lines) watch.observe(line);
  return std::move(watch).verdict(code, cancelled);
}

TEST(LimitWatch, TheVerdictWeighsConfidenceExitAndDistanceFromTheEnd) {
  const std::string high = "Claude AI usage limit reached";
  const std::string medium = "usage limit reached";
  struct Case {
    std::string name;
    std::string agent;
    std::vector<std::string> lines;
    std::optional<int> code;
    bool cancelled;
    bool reported;
  };
  // After exit 0 only the high text counts, and only with at most three lines behind it: `a, b, c`
  // still reports, a fourth line does not. After a failure or a kill the medium text is enough,
  // and with exit 1 even five later lines do not matter. Cancelling overrides everything,
  // including a high match with exit 1.
  const std::vector<Case> cases = {
      {"high on the last line, exit 0", "claude", {"a", high}, 0, false, true},
      {"high three lines before the end, exit 0", "claude", {high, "a", "b", "c"}, 0, false, true},
      {"high four lines before the end, exit 0", "claude", {high, "a", "b", "c", "d"}, 0, false, false},
      {"medium, exit 0", "opencode", {medium}, 0, false, false},
      {"medium, exit 1", "opencode", {medium, "a", "b", "c", "d", "e"}, 1, false, true},
      {"medium, killed", "opencode", {medium}, std::nullopt, false, true},
      {"cancelled", "claude", {high}, 1, true, false},
      {"an acp agent watches with hermes's", "acp:qwen", {medium}, 1, false, true},
      {"an id that is no agent is not watched", "pi", {medium}, 1, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict_after(c.agent, c.lines, c.code, c.cancelled).has_value(), c.reported) << c.name;
  }
}

TEST(LimitWatch, RecordsUnderTheSessionOrNewChatButNotForAcpOrWithoutAFolder) {
  corvandel::testing::TempDir dir;
  auto limit = verdict_after("claude", {"Claude AI usage limit reached"}, 1);
  // The calls below dereference the optional, so the test has to stop here when there is no
  // verdict.
  ASSERT_TRUE(limit);
  record(dir.path(), "claude", std::nullopt, *limit);
  record(dir.path(), "claude", "s1", *limit);
  record(dir.path(), "acp:kimi", "s2", *limit);
  record("", "claude", "s3", *limit);
  auto history = limit_history::read_all(dir.path());
  ASSERT_TRUE(history);
  // Four calls, two entries: the acp agent and the empty folder add nothing to this history, and a
  // missing session is filed as `new-chat`.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].session_id, "new-chat");
  EXPECT_EQ((*history)[1].session_id, "s1");
}

TEST(CostWatch, NoticesHaveTheWindowsKeysInOrder) {
  cost_watch::CostCapPaused paused{"r", "s", "/p", "Stopped", 1.5, std::nullopt};
  // ordered_json keeps the order of insertion, whereas plain nlohmann::json would sort the keys
  // and put `cwd` first. A missing day cost is written as null, not left out.
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(paused)),
            R"({"runId":"r","sessionId":"s","cwd":"/p","message":"Stopped","sessionCostUsd":1.5,"dayCostUsd":null})");
  cost_watch::CostGuardDegraded degraded{"r", "s", "/p", "cannot price"};
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(degraded)),
            R"({"runId":"r","sessionId":"s","cwd":"/p","message":"cannot price"})");
}

}  // namespace
}  // namespace corvandel::limit_watch
