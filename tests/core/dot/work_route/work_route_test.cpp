/*
 * Checks how a piece of work is given its agent, tier and model. One group feeds free text to the
 * matcher for `git rm` and `git mv`; the other expects such a command, in the task or in the
 * plan's prompt, to move Claude work to Codex when Codex is ready. Requests and plans come from
 * small builders, go through `pick_with`, and are judged by the route, the agent left in the plan
 * and how often the Codex callback was asked.
 */
#include "core/dot/work_route/work_route.h"

#include <string>

#include <gtest/gtest.h>

#include "core/dot/pipeline/task_request.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::work_route {
namespace {

using model::AgentName;
using routing::TaskKind;
using routing::Tier;

// Words split at blanks, tabs and line feeds and lose the punctuation around them before they are
// compared. "first git, rm." gives git and rm side by side, so it matches; in "git status; rm
// old.txt" another word stands between them. Letter case counts, and "git-rm" stays one word.
TEST(RunsGitRmOrMv, NeedsGitFollowedByRmOrMvOnceWordsAreStripped) {
  struct Case {
    std::string text;
    bool runs;
  } cases[] = {
      {"git rm old.txt", true},
      {"please git mv a.txt b.txt", true},
      {"Run `git` rm, then commit", true},
      {"(git rm)", true},
      {"\xc2\xabgit\xc2\xbb \xe2\x80\x9cmv\xe2\x80\x9d the file", true},
      {"git\t\n rm", true},
      {"first git, rm.", true},
      {"git, then rm", false},
      {"Git rm old.txt", false},
      {"git RM old.txt", false},
      {"git status; rm old.txt", false},
      {"git-rm old.txt", false},
      {"gitrm", false},
      {"git", false},
      {"rm and mv by hand", false},
      {"ngit rm", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runs_git_rm_or_mv(c.text), c.runs) << c.text;
}

// Tests map to Cheap, Architecture to Strong, and everything else falls back to Medium. Only
// Claude and Codex get models, which is why a Goose plan cannot be routed with these settings.
routing::RoutingSettings settings() {
  routing::RoutingSettings s;
  s.default_tier = Tier::Medium;
  s.kind_tiers = {{TaskKind::Tests, Tier::Cheap}, {TaskKind::Architecture, Tier::Strong}};
  for (auto [agent, prefix] : {std::pair{AgentName::Claude, "claude-"}, std::pair{AgentName::Codex, "codex-"}}) {
    for (Tier tier : routing::ALL_TIERS) {
      // The name joins agent and tier, so an expected "codex-cheap" proves both choices at once.
      s.models.push_back({agent, tier, prefix + std::string(routing::tier_name(tier))});
    }
  }
  return s;
}

struct Picked {
  routing::Route route;
  // Read from the plan after `pick` returns, because a move to Codex is written back into the
  // plan.
  AgentName plan_agent;
  int codex_checks = 0;
};

// Takes the plan by value: `pick` may change its agent, and the case tables are const.
Picked pick_with(const routing::RoutingSettings& s, TaskRequest request, plan::Plan plan, bool codex_usable) {
  Picked picked;
  auto route = pick(s, request, plan, [&] {
    ++picked.codex_checks;
    return codex_usable;
  });
  // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_TRUE(route) << route.error().full_message();
  if (route) picked.route = *route;
  picked.plan_agent = plan.agent;
  return picked;
}

TaskRequest request(std::string task, std::optional<TaskKind> kind = std::nullopt) {
  TaskRequest r;
  r.task = std::move(task);
  r.kind = kind;
  return r;
}

// The plan's kind is free text, unlike the request's `TaskKind`, so it can hold blanks or a word
// that is no kind.
plan::Plan plan_for(AgentName agent, std::string prompt, std::optional<std::string> kind = std::nullopt) {
  plan::Plan p;
  p.agent = agent;
  p.prompt = std::move(prompt);
  p.kind = std::move(kind);
  return p;
}

// The kind sets the tier first and a move keeps it: a "tests" plan whose prompt says `git mv` is
// Cheap, goes to Codex and ends as "codex-cheap" with the reason "engine:git_rm_mv". If Codex is
// not usable, the work stays on Claude and only the reason changes.
TEST(Pick, RoutesByKindAndMovesGitRemovalsAwayFromClaude) {
  struct Case {
    std::string name;
    TaskRequest request;
    plan::Plan plan;
    bool codex_usable;
    routing::Route expected;
    int codex_checks;
  } cases[] = {
      {"plain claude task",
       request("fix the parser"),
       plan_for(AgentName::Claude, "Fix the parser."),
       true,
       {AgentName::Claude, std::nullopt, Tier::Medium, "claude-medium", "default"},
       0},
      {"git rm in the task, codex ready",
       request("git rm the old docs"),
       plan_for(AgentName::Claude, "Delete the old docs."),
       true,
       {AgentName::Codex, std::nullopt, Tier::Medium, "codex-medium", "engine:git_rm_mv"},
       1},
      {"git rm in the task, no codex",
       request("git rm the old docs"),
       plan_for(AgentName::Claude, "Delete the old docs."),
       false,
       {AgentName::Claude, std::nullopt, Tier::Medium, "claude-medium", "engine:git_rm_mv_no_codex"},
       1},
      {"git mv in the plan's prompt keeps the kind's tier",
       request("tidy the tests"),
       plan_for(AgentName::Claude, "Use `git mv` to move tests/a.py into tests/unit/.", "tests"),
       true,
       {AgentName::Codex, TaskKind::Tests, Tier::Cheap, "codex-cheap", "engine:git_rm_mv"},
       1},
      {"codex work is never moved",
       request("git rm everything old"),
       plan_for(AgentName::Codex, "git mv a b"),
       false,
       {AgentName::Codex, std::nullopt, Tier::Medium, "codex-medium", "default"},
       0},
      {"plan kind that is no task kind counts as none",
       request("write it"),
       plan_for(AgentName::Claude, "Write it.", "poetry"),
       true,
       {AgentName::Claude, std::nullopt, Tier::Medium, "claude-medium", "default"},
       0},
      {"plan kind with blanks",
       request("design it"),
       plan_for(AgentName::Claude, "Design it.", " architecture "),
       true,
       {AgentName::Claude, TaskKind::Architecture, Tier::Strong, "claude-strong", "kind:architecture"},
       0},
      {"the request's kind wins over the plan's",
       request("test it", TaskKind::Architecture),
       plan_for(AgentName::Claude, "Test it.", "tests"),
       true,
       {AgentName::Claude, TaskKind::Architecture, Tier::Strong, "claude-strong", "kind:architecture"},
       0},
  };
  for (const Case& c : cases) {
    const Picked picked = pick_with(settings(), c.request, c.plan, c.codex_usable);
    EXPECT_EQ(picked.route, c.expected) << c.name;
    // Route and plan must name the same agent, moved or not.
    EXPECT_EQ(picked.plan_agent, c.expected.engine) << c.name;
    EXPECT_EQ(picked.codex_checks, c.codex_checks) << c.name;
  }
}

TEST(Pick, WithoutACodexModelTheMoveDropsWithoutAskingForCodex) {
  routing::RoutingSettings s = settings();
  std::erase_if(s.models, [](const routing::TierModel& m) { return m.agent == AgentName::Codex; });
  // The callback would answer true, so the fallback can only come from the lack of a Codex model.
  const Picked picked = pick_with(s, request("git rm x"), plan_for(AgentName::Claude, "Remove x."), true);
  EXPECT_EQ(picked.route,
            (routing::Route{AgentName::Claude, std::nullopt, Tier::Medium, "claude-medium", "engine:git_rm_mv_no_codex"}));
  EXPECT_EQ(picked.codex_checks, 0);
}

TEST(Pick, FailsWithTheRoutingErrorAndLeavesThePlanAlone) {
  // A named plan, not a copy inside a helper, so that a change made before the failure would show
  // in the last check.
  plan::Plan plan = plan_for(AgentName::Goose, "Do it.");
  auto route = pick(settings(), request("do it"), plan, [] { return true; });
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().full_message(),
            "[routing] names no medium model for goose; tasks run on claude, codex, opencode, copilot");
  EXPECT_EQ(plan.agent, AgentName::Goose);
}

}  // namespace
}  // namespace corvandel::dot::work_route
