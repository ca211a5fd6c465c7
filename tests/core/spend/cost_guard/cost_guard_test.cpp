/*
 * Tests the guard that prices a session's tokens, adds the cost to the project's ledger and stops
 * the agent once a cap is reached. It works upwards in three layers: session_cost is plain
 * arithmetic, guard gets a hand-built snapshot and usually a spy instead of a signal, and poll
 * finds the transcripts itself and stops a real child. The fixtures follow the same layers, with
 * the poll fixture adding a fake install, caps and an agent process to the home and price file of
 * the first. The order inside guard matters throughout: the spend is recorded first, and the day's
 * total that results is then held against the caps.
 */
#include "core/spend/cost_guard/cost_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/core/spend/cost_cap/child_process.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::cost_guard {
namespace {

namespace fs = std::filesystem;
using cost_cap::CapConfig;
using nlohmann::json;
using corvandel::testing::ChildGroup;
using corvandel::testing::ClaudeTranscript;
using corvandel::testing::proc_state;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using usage::ContextLevel;
using usage::UsageSnapshot;

const std::string kNotice(cost_cap::kPausedNotice);

// $1 per million input tokens, $2 output, $0.50 cache reads.
constexpr const char* kPrices =
    R"([{"model": "test-model", "input_per_mtok": 1, "output_per_mtok": 2, "cached_per_mtok": 0.5}])";

// At the test price of $1 per million input tokens, 10000000 tokens stand for $10. The other token
// counts keep their defaults.
UsageSnapshot snapshot_of(std::string session, std::optional<std::string> model, std::uint64_t input_tokens,
                          ContextLevel level = ContextLevel::Normal) {
  UsageSnapshot snapshot;
  snapshot.session_id = std::move(session);
  snapshot.model = std::move(model);
  snapshot.input_tokens = input_tokens;
  snapshot.level = level;
  return snapshot;
}

// A pause action that only remembers the ids it was given.
struct PauseSpy {
  std::vector<std::uint32_t> pids;
  bool delivers = true;
  cost_cap::PauseAction action() {
    // The action holds a pointer to the spy, so the spy has to outlive it. Each case makes a new
    // spy to start with an empty list.
    return [this](std::uint32_t pid) -> Result<void> {
      // Noted before the result is chosen, so an attempt that fails is counted as well.
      pids.push_back(pid);
      if (!delivers) return fail(Error::os(ESRCH));
      return {};
    };
  }
};

class CostGuardHome : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, although they are declared further down, so
  // home is ready and CORVANDEL_HOME is already set.
  CostGuardHome() { write_file(home / "prices.json", kPrices); }
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  fs::path ledger = project / ".corvandel/cost.jsonl";
  ScopedEnv corvandel_home{"CORVANDEL_HOME", home.string()};
  // A pid that names no process, so nothing real is probed or stopped.
  static constexpr std::uint32_t kNoProcess = 0x7FFFFFFF;

  // The cost is the session's total so far: a second call with the same session replaces the first
  // amount in the day's total.
  void spent_today(const std::string& session, double cost) {
    ASSERT_TRUE(cost_cap::record_session_cost(project, session, cost));
  }
};

TEST(SessionCost, ChargesEachKindOfTokenAtItsPrice) {
  const cost_cap::PriceQuote price{3, 15, 0.3, "ref"};
  struct Case {
    const char* name;
    model::AgentName agent;
    std::uint64_t input, output, cache_read, cache_write;
    double want;
  };
  // The first row comes to 3 for input, 3 for cache writes, 15 for output and 0.3 for reads, 21.3
  // in all. In the second, 1.5 of the 2 million input tokens are reads, which leaves 0.5 million
  // at 3 and 1.5 million at 0.3, or 1.95. In the third the remainder must stop at zero, because
  // subtracting 2 million from 1 million in unsigned numbers would wrap to a huge cost.
  const std::vector<Case> cases = {
      // Cache writes at the input price; Claude's input excludes cache reads.
      {"claude", model::AgentName::Claude, 1000000, 1000000, 1000000, 1000000, 3 * 2 + 15 + 0.3},
      // Codex counts cache reads inside the input.
      {"codex", model::AgentName::Codex, 2000000, 0, 1500000, 0, 3 * 0.5 + 0.3 * 1.5},
      {"codex, more reads than input", model::AgentName::Codex, 1000000, 0, 2000000, 0, 0.3 * 2},
      {"other agents as claude", model::AgentName::Goose, 1000000, 0, 1000000, 0, 3 + 0.3},
  };
  for (const Case& c : cases) {
    UsageSnapshot snapshot;
    snapshot.agent = c.agent;
    snapshot.input_tokens = c.input;
    snapshot.output_tokens = c.output;
    snapshot.cache_read_tokens = c.cache_read;
    snapshot.cache_creation_tokens = c.cache_write;
    EXPECT_DOUBLE_EQ(session_cost(snapshot, price), c.want) << c.name;
  }
}

TEST_F(CostGuardHome, CapsDecideInOrderSessionThenDay) {
  const CapConfig caps{10.0, 20.0};
  struct Case {
    const char* name;
    double others_today;
    std::uint64_t input_tokens;  // dollars, in millions
    GuardOutcome want;
  };
  // Reaching a cap exactly is enough: $10 against 10, and 15 + 5 against 20. The last two numbers
  // in Paused are the session's cost and the day's total, whichever cap decided, so the third row
  // has 12 and 15 + 12 = 27.
  const std::vector<Case> cases = {
      {"session cap reached exactly", 0, 10000000,
       Paused{"s", "Stopped at $10.00 — session cap is $10.00. Raise the cap to resume. " + kNotice, 10, 10}},
      {"day total equals the day cap", 15, 5000000,
       Paused{"s", "Stopped at $20.00 — today cap is $20.00. Raise the cap to resume. " + kNotice, 5, 20}},
      {"both reached: the session decides", 15, 12000000,
       Paused{"s", "Stopped at $12.00 — session cap is $10.00. Raise the cap to resume. " + kNotice, 12, 27}},
      {"under both", 5, 1000000, Quiet{}},
  };
  for (const Case& c : cases) {
    // Removes the ledger of the previous case, whose amounts would otherwise count toward this
    // day's total.
    fs::remove_all(project);
    if (c.others_today > 0) spent_today("other", c.others_today);
    PauseSpy spy;
    GuardOutcome got = guard(project, snapshot_of("s", "test-model", c.input_tokens), caps, kNoProcess, spy.action());
    EXPECT_EQ(got, c.want) << c.name;
    // A reached cap leads to exactly one attempt on the given pid, and a quiet outcome to none.
    EXPECT_EQ(spy.pids, std::holds_alternative<Paused>(c.want) ? std::vector<std::uint32_t>{kNoProcess}
                                                               : std::vector<std::uint32_t>{})
        << c.name;
    // Holds for the paused cases too: spend that triggers a stop still goes into the ledger, so
    // the next check starts from the true total.
    EXPECT_DOUBLE_EQ(cost_cap::day_total(project, cost_cap::today()), c.others_today + c.input_tokens / 1e6)
        << c.name << ": the spend is recorded";
  }
}

TEST_F(CostGuardHome, ContextPressureOnlyUnderTheCaps) {
  const std::vector<std::pair<ContextLevel, GuardOutcome>> cases = {
      {ContextLevel::High, ContextPressure{"s", ContextLevel::High}},
      {ContextLevel::Critical, ContextPressure{"s", ContextLevel::Critical}},
      {ContextLevel::Normal, Quiet{}},
      {ContextLevel::Unknown, Quiet{}},
  };
  for (const auto& [level, want] : cases) {
    PauseSpy spy;
    // A thousand tokens cost $0.001, far below the default caps, so only the context level can
    // decide. A high level is reported but does not stop the process.
    EXPECT_EQ(guard(project, snapshot_of("s", "test-model", 1000, level), CapConfig{}, kNoProcess, spy.action()), want);
    EXPECT_TRUE(spy.pids.empty());
  }
}

TEST_F(CostGuardHome, UnpricedOrUnrecordedSpendStopsTheProcessAnyway) {
  const std::string corrupt = "{\"date\":\"x\"}\n";
  struct Case {
    const char* name;
    std::optional<std::string> model;
    const char* ledger_text;  // nullptr: none
    std::string reason;
  };
  // If the cost cannot be priced or written down, the caps cannot be enforced, so the guard stops
  // the run instead of letting it go on uncounted.
  const std::vector<Case> cases = {
      {"no model", std::nullopt, nullptr, "no price known for model (unknown)"},
      {"no price", "mystery-model", nullptr, "no price known for model mystery-model"},
      {"corrupt ledger", "test-model", corrupt.c_str(),
       "corrupt cost ledger at " + ledger.string() + ": missing field `session_id`"},
  };
  for (const Case& c : cases) {
    fs::remove_all(project);
    if (c.ledger_text != nullptr) write_file(ledger, c.ledger_text);
    // Both results of the signal are tried, and the last field of Degraded carries which one it
    // was.
    for (bool delivers : {true, false}) {
      PauseSpy spy;
      spy.delivers = delivers;
      GuardOutcome got = guard(project, snapshot_of("s", c.model, 1000), CapConfig{}, kNoProcess, spy.action());
      EXPECT_EQ(got, GuardOutcome(Degraded{
                         "s", "cost guard cannot record spend, run paused: " + c.reason + ". " + kNotice, delivers}))
          << c.name;
      EXPECT_EQ(spy.pids, std::vector<std::uint32_t>{kNoProcess}) << c.name;
    }
    // The failure leaves no trace in the ledger: a damaged file keeps its bytes, and unpriced
    // spend does not create one.
    if (c.ledger_text != nullptr) {
      EXPECT_EQ(read_file(ledger), c.ledger_text);
    } else {
      EXPECT_FALSE(fs::exists(ledger)) << c.name;
    }
  }
}

TEST_F(CostGuardHome, APauseThatCannotBeDeliveredSaysSoAndRecordsNothing) {
  // No action is passed, so the default one tries a real signal on a pid that names no process.
  // The $20 session is over the default cap of $15.
  GuardOutcome got = guard(project, snapshot_of("s", "test-model", 20000000), CapConfig{}, kNoProcess);
  ASSERT_TRUE(std::holds_alternative<Paused>(got));
  EXPECT_EQ(std::get<Paused>(got).message,
            "Stopped at $20.00 — session cap is $15.00. Raise the cap to resume. (could not deliver the pause signal: "
            "No such process)");
  EXPECT_FALSE(fs::exists(project / ".corvandel/paused.json"));
}

// poll against a fake Claude Code install and a real agent process.
class CostGuardPoll : public CostGuardHome {
 protected:
  // The base constructor has already written the prices. The day cap is set far above the session
  // cap, so the session cap decides unless a test rewrites this file.
  CostGuardPoll() {
    corvandel::testing::write_script(tmp / "bin/claude", "echo '2.1.0 (Claude Code)'");
    fs::create_directories(project);
    write_file(home / "cost_cap.json", "{\"session_cap_usd\": 10, \"day_cap_usd\": 100}");
  }
  fs::path claude_dir = tmp / "claude";
  ScopedEnv claude_bin{"CORVANDEL_CLAUDE_BIN", (tmp / "bin/claude").string()};
  ScopedEnv claude_config{"CLAUDE_CONFIG_DIR", claude_dir.string()};
  // Moves the user's home into the temporary folder, so real sessions on the machine do not enter
  // the results.
  ScopedEnv user_home{"HOME", (tmp / "user").string()};
  ChildGroup agent;  // started before any session below is written
  // Initialised after agent, so one second later than this is after the process started and one
  // hour earlier is before it. The tests use that to decide which sessions could belong to the
  // agent.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // A transcript of `dollars` worth of input tokens, last written at `mtime`.
  void session(const std::string& id, double dollars, std::chrono::system_clock::time_point mtime) {
    // The project path goes into the transcript as well, which ties the session to the project
    // being polled. Calling this again with the same id gives that session a new cost.
    ClaudeTranscript transcript(id, project.string());
    transcript.user("hello").record(
        json{{"type", "assistant"},
             {"sessionId", id},
             {"cwd", project.string()},
             {"message",
              {{"id", "msg_1"},
               {"role", "assistant"},
               {"model", "test-model"},
               {"usage", {{"input_tokens", static_cast<std::uint64_t>(dollars * 1000000)}, {"output_tokens", 0}}}}}});
    transcript.write(claude_dir, mtime);
  }
  double recorded_today() const { return cost_cap::day_total(project, cost_cap::today()); }
};

TEST_F(CostGuardPoll, PausesTheAgentWhoseOwnSessionReachedTheCap) {
  session("older", 1, now - std::chrono::hours(1));
  session("own", 12, now + std::chrono::seconds(1));
  auto got = poll(model::AgentName::Claude, project, agent.pid());
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Paused>(*got));
  EXPECT_EQ(std::get<Paused>(*got).session_id, "own");
  EXPECT_TRUE(agent.reports_stopped());
  // Only the $12 session is recorded. The older one was last written before the agent started, so
  // its $1 is left out.
  EXPECT_DOUBLE_EQ(recorded_today(), 12);
  std::vector<cost_cap::PausedSession> paused = cost_cap::read_paused(project);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].session_id, "own");
  EXPECT_EQ(paused[0].pid, agent.pid());

  ASSERT_TRUE(cost_cap::resume_session(project, "own"));
  EXPECT_TRUE(agent.reports_continued());
}

TEST_F(CostGuardPoll, ASessionOlderThanTheProcessIsNotItsOwn) {
  session("finished-chat", 50, now - std::chrono::hours(1));
  // No result at all, as opposed to Quiet: without a session that could be the agent's there is
  // nothing to judge. Even $50 against a cap of 10 neither stops it nor reaches the ledger.
  EXPECT_EQ(poll(model::AgentName::Claude, project, agent.pid()), std::nullopt);
  EXPECT_NE(proc_state(agent.pid()), std::optional<char>('T'));
  EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(CostGuardPoll, AnotherChatsSessionCapDoesNotPauseThisProcess) {
  session("own", 1, now + std::chrono::seconds(1));
  session("other-chat", 12, now + std::chrono::seconds(2));  // the newest
  // Both sessions were written after the agent started, so either could be its own. With one of
  // them at $1, the $12 of the other is not enough to stop this process.
  EXPECT_EQ(poll(model::AgentName::Claude, project, agent.pid()), GuardOutcome(Quiet{}));
  EXPECT_NE(proc_state(agent.pid()), std::optional<char>('T'));
  EXPECT_DOUBLE_EQ(recorded_today(), 13) << "both sessions count toward the day";

  // Once both are over, whichever is its own is over too.
  session("own", 11, now + std::chrono::seconds(1));
  auto got = poll(model::AgentName::Claude, project, agent.pid());
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Paused>(*got));
  // Now 11 and 12 are both over the cap of 10, and the newest session gives the result its name.
  EXPECT_EQ(std::get<Paused>(*got).session_id, "other-chat");
  EXPECT_TRUE(agent.reports_stopped());
}

TEST_F(CostGuardPoll, TheProjectsDayCapPausesEveryChat) {
  // Neither 5 nor 8 reaches the session cap of 10, but together they make 13, over a day cap of
  // 12. It does not matter here which chat is the agent's own.
  write_file(home / "cost_cap.json", "{\"session_cap_usd\": 10, \"day_cap_usd\": 12}");
  session("own", 5, now + std::chrono::seconds(1));
  session("other-chat", 8, now + std::chrono::seconds(2));
  auto got = poll(model::AgentName::Claude, project, agent.pid());
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Paused>(*got));
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its ending open.
  EXPECT_EQ(
      std::get<Paused>(*got).message.rfind("Stopped at $13.00 — today cap is $12.00. Raise the cap to resume. ", 0),
      0u);
  EXPECT_TRUE(agent.reports_stopped());
}

}  // namespace
}  // namespace corvandel::cost_guard
