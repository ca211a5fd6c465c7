#include "core/dot/brain/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/core/dot/brain/brain_fixture.h"

namespace corvandel::dot::brain::cache {
namespace {

using namespace std::chrono_literals;
using corvandel::model::AgentName;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves, and a chooser that hands out the next brain of a
// list and notes what it was asked.
struct Scripted {
  TimePoint now = TimePoint(100000s);
  std::vector<Brain> brains;
  struct Asked {
    std::optional<AgentName> pinned;
    std::optional<std::string> requested;
    std::vector<AgentName> limited;
  };
  std::vector<Asked> asked;

  Choices choices() {
    return Choices([this] { return now; },
                   [this](std::optional<AgentName> pinned, const std::optional<std::string>& requested,
                          std::chrono::nanoseconds, const std::vector<AgentName>& limited) -> Result<Brain> {
                     asked.push_back({pinned, requested, limited});
                     for (const Brain& brain : brains) {
                       if (std::find(limited.begin(), limited.end(), brain.agent) == limited.end()) return brain;
                     }
                     return fail("none left");
                   });
  }
};

Brain opencode() { return Brain{AgentName::OpenCode, "/bin/opencode", "opencode/free-one", true}; }
Brain claude() { return Brain{AgentName::Claude, "/bin/claude", "claude-haiku", false}; }

TEST(CachedChoice, AFreeBrainIsReusedFor599SecondsAndChosenAgainAt600) {
  Scripted script;
  script.brains = {opencode()};
  Choices choices = script.choices();
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  script.now += 599s + 999ms;
  EXPECT_EQ(*choices.choose_cached(std::nullopt, std::nullopt, 1s), opencode());
  EXPECT_EQ(script.asked.size(), 1u);
  script.now += 1ms;  // 600 s after the choice
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  EXPECT_EQ(script.asked.size(), 2u);
}

TEST(CachedChoice, OnlyTheSamePinAndRequestedModelReuseAChoice) {
  Scripted script;
  script.brains = {claude()};
  Choices choices = script.choices();
  ASSERT_TRUE(choices.choose_cached(AgentName::Claude, std::nullopt, 1s));
  ASSERT_TRUE(choices.choose_cached(AgentName::Claude, std::nullopt, 1s));
  EXPECT_EQ(script.asked.size(), 1u);
  ASSERT_TRUE(choices.choose_cached(AgentName::Claude, "claude/x", 1s));
  ASSERT_TRUE(choices.choose_cached(AgentName::Claude, "claude/x", 1s));
  EXPECT_EQ(script.asked.size(), 2u);
  ASSERT_TRUE(choices.choose_cached(std::nullopt, "claude/x", 1s));
  EXPECT_EQ(script.asked.size(), 3u);
  // A brain found by plain detection with a routed model is not kept.
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  EXPECT_EQ(script.asked.size(), 5u);
}

TEST(CachedChoice, LimitedAgentsAreSkippedFor600SecondsInMarkingOrder) {
  Scripted script;
  script.brains = {opencode(), claude()};
  Choices choices = script.choices();
  ASSERT_EQ(choices.choose_cached(std::nullopt, std::nullopt, 1s)->agent, AgentName::OpenCode);

  choices.mark_limited(AgentName::Claude);
  script.now += 10s;
  choices.mark_limited(AgentName::OpenCode);  // also forgets the choice of opencode
  ASSERT_FALSE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  EXPECT_EQ(script.asked.back().limited, (std::vector<AgentName>{AgentName::Claude, AgentName::OpenCode}));

  script.now += 300s;
  choices.mark_limited(AgentName::Claude);  // marked again: counted from now, listed last
  EXPECT_EQ(choices.limited(), (std::vector<AgentName>{AgentName::OpenCode, AgentName::Claude}));
  script.now += 290s;  // opencode: 590 s, claude: 290 s
  EXPECT_EQ(choices.limited(), (std::vector<AgentName>{AgentName::OpenCode, AgentName::Claude}));
  script.now += 10s;  // opencode: 600 s
  EXPECT_EQ(choices.limited(), std::vector<AgentName>{AgentName::Claude});
  EXPECT_EQ(choices.choose_cached(std::nullopt, std::nullopt, 1s)->agent, AgentName::OpenCode);
}

TEST(CachedChoice, MarkingAnotherAgentKeepsTheChoice) {
  Scripted script;
  script.brains = {opencode()};
  Choices choices = script.choices();
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  choices.mark_limited(AgentName::Claude);
  ASSERT_TRUE(choices.choose_cached(std::nullopt, std::nullopt, 1s));
  EXPECT_EQ(script.asked.size(), 1u);
}

// The fallback with a scripted set of brains: each task run fails with
// Limited until the brain named `answers` runs.
struct Fallback : ::testing::Test {
  // The requested model is read again before each new choice.
  testing::BrainMachine machine;
  Scripted script;
  std::vector<AgentName> ran;

  auto task_answered_by(AgentName answers) {
    return [this, answers](const Brain& brain) -> Result<std::string> {
      ran.push_back(brain.agent);
      if (brain.agent == answers) return std::string("answer");
      return fail(limited_error("brain " + std::string(corvandel::model::id(brain.agent)) + " failed").context("planning"));
    };
  }
};

TEST_F(Fallback, ALimitMovesTheTaskToTheNextBrain) {
  script.brains = {opencode(), claude()};
  Choices choices = script.choices();
  auto answered = with_fallback<std::string>(choices, opencode(), std::nullopt, 1s, task_answered_by(AgentName::Claude));
  ASSERT_TRUE(answered) << answered.error().full_message();
  EXPECT_EQ(answered->value, "answer");
  EXPECT_EQ(answered->brain.agent, AgentName::Claude);
  EXPECT_EQ(ran, (std::vector<AgentName>{AgentName::OpenCode, AgentName::Claude}));
  EXPECT_EQ(choices.limited(), std::vector<AgentName>{AgentName::OpenCode});
}

TEST_F(Fallback, WhenNoUntriedBrainIsLeftTheLastLimitIsReturned) {
  script.brains = {opencode(), claude()};
  Choices choices = script.choices();
  auto answered = with_fallback<std::string>(choices, opencode(), std::nullopt, 1s, task_answered_by(AgentName::Codex));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().full_message(), "planning: brain claude failed");
  EXPECT_NE(answered.error().find<Limited>(), nullptr);
  EXPECT_EQ(ran, (std::vector<AgentName>{AgentName::OpenCode, AgentName::Claude}));
}

TEST_F(Fallback, APinnedBrainAndOtherFailuresRunOnce) {
  script.brains = {opencode(), claude()};
  Choices choices = script.choices();
  auto pinned = with_fallback<std::string>(choices, opencode(), AgentName::OpenCode, 1s,
                                           task_answered_by(AgentName::Claude));
  EXPECT_FALSE(pinned);
  EXPECT_TRUE(choices.limited().empty());

  auto other = with_fallback<std::string>(choices, opencode(), std::nullopt, 1s,
                                          [](const Brain&) -> Result<std::string> { return fail("brain broke"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "brain broke");
  EXPECT_EQ(ran, std::vector<AgentName>{AgentName::OpenCode});
  EXPECT_TRUE(script.asked.empty());
}

}  // namespace
}  // namespace corvandel::dot::brain::cache
