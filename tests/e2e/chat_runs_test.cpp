// Chat runs of the agents driven by their command line, through the command
// harness with the fakes of tests/fixtures/chat. Real process groups
// throughout.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/spend/limit_history/limit_history.h"
#include "tests/e2e/chat_runs_fixture.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::wait_until_dead;
using corvandel::testing::chat_e2e::alive;
using corvandel::testing::chat_e2e::ChatRuns;
using corvandel::testing::chat_e2e::kFakes;
using corvandel::testing::chat_e2e::proc_state;
using corvandel::testing::chat_e2e::read_json;
using corvandel::testing::chat_e2e::read_pid;
using nlohmann::json;

// Each case runs to its end in a folder of its own, and the fake agent's records there (argv,
// stdin, env, pid) are compared with the table. The events the window got on the case's channel
// are then checked from started to exit.
TEST_F(ChatRuns, EachAgentGetsItsArgumentsTheNullDeviceAndTheInheritedEnvironment) {
  struct Case {
    std::string agent;
    json extra;
    std::vector<std::string> argv;
    // The model the started event must name. Kilo is given none and reports null, while copilot is
    // given none and still reports the gpt-5.6-terra that its arguments carry.
    json started_model;
  };
  // Extra fields are laid over the fixture's turn, whose prompt is "hi" unless replaced. The
  // opencode prompt "-x" looks like an option, so it must come after "--"; copilot instead joins
  // it to its flag as --prompt=hi.
  const std::vector<Case> cases = {
      {"opencode",
       {{"mode", "plan"}, {"model", "m1"}, {"resume", "s1"}, {"prompt", "-x"}},
       {"run", "--format", "json", "--agent", "plan", "-m", "m1", "-s", "s1", "--", "-x"},
       "m1"},
      {"kilo", {{"mode", "full"}}, {"run", "--format", "json", "--", "hi"}, nullptr},
      {"agy", {{"mode", "full"}, {"model", "g"}}, {"-p", "hi", "--output-format", "json", "--dangerously-skip-permissions", "--model", "g"}, "g"},
      {"copilot", {{"resume", "c9"}}, {"--prompt=hi", "--output-format", "json", "--allow-all-tools", "--model", "gpt-5.6-terra", "--resume=c9"}, "gpt-5.6-terra"},
      {"claude",
       {{"mode", "plan"}, {"model", "opus"}, {"claudeProfile", claude_profile({{"args", {"--debug"}}})}},
       {"--debug", "-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan", "--model", "opus", "--", "hi"},
       "opus"},
  };
  // Channels run from 1 to 5 in table order, and the check after the loop reads channel 5 as
  // Claude's. A case added before Claude moves that number.
  int channel = 0;
  for (const Case& c : cases) {
    ++channel;
    const fs::path cwd = folder(c.agent);
    json answered = run(turn("run-" + c.agent, c.agent, cwd, c.extra), channel);
    // An assertion rather than an expectation, because a refused turn leaves no records for the
    // checks below to read.
    ASSERT_EQ(answered["ok"], true) << c.agent << ": " << answered.dump();
    EXPECT_EQ(read_json(record(cwd) / "argv.json"), json(c.argv)) << c.agent;
    // Nothing is typed to the agent: the prompt travels in its arguments, and reading stdin gives
    // end of file at once.
    EXPECT_EQ(read_json(record(cwd) / "stdin.json"), json({{"null", true}, {"text", ""}})) << c.agent;
    const json env = read_json(record(cwd) / "env.json");
    EXPECT_NE(env.value("PATH", "").find(kFakes.string()), std::string::npos) << c.agent;
    // Claude's profile has no configuration folder: the inherited one goes.
    EXPECT_EQ(env.contains("CLAUDE_CONFIG_DIR"), c.agent != "claude") << c.agent;

    const std::vector<json>& got = events(channel);
    // With fewer than two events, front and back would be the same one, and the started and exit
    // checks could not both mean anything.
    ASSERT_GE(got.size(), 2u) << c.agent;
    EXPECT_EQ(got.front()["kind"], "started");
    // The pid told to the window must be the one the agent wrote down for itself, not that of a
    // process in between.
    EXPECT_EQ(got.front()["pid"], read_pid(record(cwd) / "pid")) << c.agent;
    EXPECT_EQ(got.front()["model"], c.started_model) << c.agent;
    // The whole object is compared, so an extra or missing key in the exit event fails too.
    EXPECT_EQ(got.back(), json({{"kind", "exit"}, {"code", 0}, {"cancelled", false}, {"limit", nullptr}})) << c.agent;
    // Blank output lines never reach the window; blank error lines do.
    for (const std::string& line : texts(channel, "line")) EXPECT_FALSE(line.find_first_not_of(" ") == std::string::npos);
    EXPECT_EQ(texts(channel, "stderr"), (std::vector<std::string>{"warming up", "", "done"})) << c.agent;
  }
  // The line arrives exactly as the agent printed it, spaces after the colons included; parsing
  // and writing it again would lose them.
  EXPECT_EQ(texts(5, "line").front(), R"({"type": "system", "subtype": "init", "session_id": "s-1"})");
}

// Complements the Claude case above, where a profile without a folder removes CLAUDE_CONFIG_DIR:
// here the variable must carry the profile's folder instead of the inherited one.
TEST_F(ChatRuns, AClaudeProfileWithAFolderSetsItAndTheArgumentOrderKeepsThePromptLast) {
  const fs::path cwd = folder("claude");
  // Only named here, not created; after the run it must exist as a directory.
  const fs::path config = dir_ / "claude-config";
  json answered = run(turn("c", "claude", cwd, {{"claudeProfile", claude_profile({{"configDir", config.string()}})}}), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(read_json(record(cwd) / "env.json")["CLAUDE_CONFIG_DIR"], config.string());
  EXPECT_TRUE(fs::is_directory(config));
  // No mode: auto with the edit tools; the routed model of the default tier.
  EXPECT_EQ(read_json(record(cwd) / "argv.json"),
            json({"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools",
                  "Edit,Write,MultiEdit,NotebookEdit", "--model", "claude-sonnet-5-5", "--", "hi"}));
}

// Every turn in the table must be answered with its exact error, give its channel no event and
// leave no record of an agent in the shared folder.
TEST_F(ChatRuns, TurnsThatCannotRunAreRefusedWithOneSentenceAndStartNothing) {
  const fs::path cwd = folder("refused");
  struct Case {
    json chat_turn;
    std::string error;
  };
  // The first seven turns are well formed but cannot run; the last two have the wrong shape and
  // fail while the arguments are read, one for a missing field and one for an array of 3 elements
  // instead of 7.
  const std::vector<Case> cases = {
      {turn("r", "opencode", cwd, {{"prompt", " \n\t "}}), "Type a message first"},
      {turn("r", "opencode", dir_ / "missing", {{"model", "m"}}), "Project folder " + (dir_ / "missing").string() + " does not exist"},
      {turn("r", "agy", cwd, {{"mode", "ask"}}), "Antigravity's CLI does not expose an Ask me permission channel yet. Choose another agent for Ask me, or explicitly select a different mode."},
      {turn("r", "freebuff", cwd), "Freebuff has no non-interactive mode yet, so it cannot run chats."},
      {turn("r", "pi", cwd), "pi does not support chat yet"},
      {turn("r", "kimi", cwd), "kimi does not support chat yet"},
      {turn("r", "claude", cwd, {{"model", "m"}}), "Choose a Claude profile in Settings → General before starting this chat"},
      {json{{"runId", "r"}, {"agent", "opencode"}, {"cwd", cwd.string()}}, "invalid args `turn` for command `chat_run`: missing field `prompt`"},
      {json::array({"r", "opencode", cwd.string()}), "invalid args `turn` for command `chat_run`: invalid length 3, expected struct ChatTurn with 7 elements"},
  };
  // Incremented before use, so the nine cases take channels 101 to 109, clear of the 200 used
  // below.
  int channel = 100;
  for (const Case& c : cases) {
    json answered = run(c.chat_turn, ++channel);
    EXPECT_EQ(answered["error"], c.error) << c.chat_turn.dump();
    // Not even a started event may be sent for a refused turn.
    EXPECT_TRUE(events(channel).empty()) << c.chat_turn.dump();
  }
  // Must stay ahead of the array turn below, which runs in the same folder and creates the record
  // this line expects to be absent.
  EXPECT_FALSE(fs::exists(record(cwd)));
  // The array form of a turn runs as the object form does.
  json array_turn = json::array({"r", "opencode", cwd.string(), "hi", nullptr, "m", nullptr});
  // The sixth element becomes "-m m", and the nulls in fifth and seventh place add no argument.
  EXPECT_EQ(run(array_turn, 200)["ok"], true);
  EXPECT_EQ(read_json(record(cwd) / "argv.json"), json({"run", "--format", "json", "-m", "m", "--", "hi"}));
}

// Agents that exit early, print garbage, bad UTF-8 or huge lines, or leave a
// child behind in their group still reach "exit", and nothing is left. A
// line too long to keep is told as cut, never sent on.
TEST_F(ChatRuns, MisbehavingAgentsStillEndWithExitAndLeaveNothingBehind) {
  // What one misbehaving fake must lead to: the lines and error lines the window gets, the exit
  // code and the notices.
  struct Case {
    std::string scenario;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    json code;
    std::vector<std::string> notices;
    // Left out by every case but "huge", which runs as claude.
    std::string agent = "opencode";
  };
  // Expected twice for "huge", whose output and error output each go on with an ordinary line
  // after the cut.
  const std::string cut = "A line of the agent's output over 2 MiB was cut";
  // The garbage line starts with a NUL, so its length of 24 is given; without it the string would
  // end before its first byte. The bytes EF BF BD are U+FFFD, the character put in place of bytes
  // that are not UTF-8. Exit codes 3 and 5 must come through unchanged.
  const std::vector<Case> cases = {
      {"early", {}, {}, 3, {}},
      {"garbage", {std::string("\x00\x01garbage \x1b[31m{not json", 24), "\xEF\xBF\xBD\xEF\xBF\xBD"}, {}, 5, {}},
      {"bad-utf8", {"before \xEF\xBF\xBD\xEF\xBF\xBD after", "still reading"}, {"err \xEF\xBF\xBD( tail"}, 0, {}},
      {"huge", {"after huge"}, {"err after huge"}, 0, {cut, cut}, "claude"},
      {"fork", {"forked"}, {}, 0, {}},
  };
  int channel = 300;
  for (const Case& c : cases) {
    const fs::path cwd = folder(c.scenario, c.scenario);
    json extra = {{"model", "m"}};
    // Claude turns are refused without a profile, so this case would otherwise never start.
    if (c.agent == "claude") extra["claudeProfile"] = claude_profile();
    json answered = run(turn("m-" + c.scenario, c.agent, cwd, extra), ++channel);
    ASSERT_EQ(answered["ok"], true) << c.scenario;
    EXPECT_EQ(texts(channel, "line"), c.lines) << c.scenario;
    EXPECT_EQ(texts(channel, "stderr"), c.errors) << c.scenario;
    std::vector<std::string> notices;
    for (const json& event : events(channel)) {
      // Guards every event, the notice included: a line over 2 MiB must not slip into the window
      // under another kind.
      EXPECT_LT(event.dump().size(), 4096u) << c.scenario << " " << event["kind"];
      if (event["kind"] == "notice") notices.push_back(event["text"]);
    }
    EXPECT_EQ(notices, c.notices) << c.scenario;
    // The exit event must be the last one, after the lines and notices, whatever the agent did
    // before.
    EXPECT_EQ(events(channel).back(), json({{"kind", "exit"}, {"code", c.code}, {"cancelled", false}, {"limit", nullptr}}))
        << c.scenario;
  }
  // The child the agent forked (ignoring SIGTERM) went with its group.
  const pid_t child = read_pid(record(dir_ / "runs" / "fork") / "child");
  // A missing pid must stop the test here, since 0 or a negative number does not name a single
  // process to the kill call.
  ASSERT_GT(child, 0);
  // A killed process is not gone the instant the signal is sent, so wait before asking whether it
  // is alive.
  wait_until_dead(child);
  EXPECT_FALSE(alive(child));
}

// A process the agent left in a session of its own keeps the agent's output
// open: the turn still ends once the agent has exited, with all it wrote.
TEST_F(ChatRuns, ATurnEndsWithItsAgentThoughAProcessOutsideItsGroupKeepsTheOutputOpen) {
  const fs::path cwd = folder("detach", "detach");
  const int channel = 400;
  json answered = run(turn("m-detach", "opencode", cwd), channel);
  const pid_t holder = read_pid(record(cwd) / "child");
  // Sampled after run() has returned and before the holder is released. Still alive at this point
  // means the turn ended without waiting for the output to close.
  const bool held = holder > 0 && alive(holder);
  // Release and wait come before the first assertion, because a failed ASSERT leaves the test at
  // once and the holder would be left running.
  std::ofstream(cwd / "release") << "";
  if (holder > 0) wait_until_dead(holder);
  ASSERT_EQ(answered["ok"], true);
  EXPECT_TRUE(held) << "the turn ended only with the process that kept its output open";
  EXPECT_EQ(texts(channel, "line"), std::vector<std::string>{"detached"});
  EXPECT_EQ(texts(channel, "stderr"), std::vector<std::string>{"left behind"});
  EXPECT_EQ(events(channel).back(), json({{"kind", "exit"}, {"code", 0}, {"cancelled", false}, {"limit", nullptr}}));
}

// The agent's exit carries a limit object for the window, and the same stop is written to the
// history kept under the project's folder, read back here straight from disk.
TEST_F(ChatRuns, ALimitThatEndedTheRunIsReportedAndRecordedInTheProject) {
  const fs::path cwd = folder("limit", "limit");
  // The resumed id sess-9 is the one the history entry must carry at the end.
  json answered = run(turn("l", "claude", cwd, {{"model", "m"}, {"resume", "sess-9"}, {"claudeProfile", claude_profile()}}), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  const json exit = events(1).back();
  EXPECT_EQ(exit["code"], 1);
  // Elsewhere in this file the limit is null; reading "agent" from it makes sense only when it is
  // an object.
  ASSERT_TRUE(exit["limit"].is_object()) << exit.dump();
  EXPECT_EQ(exit["limit"]["agent"], "claude");
  auto history = corvandel::limit_history::read_all(cwd);
  ASSERT_TRUE(history);
  // One stop makes one entry, even if the agent mentions the limit more than once.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().session_id, "sess-9");
}

// The calls depend on their order, because a refused answer may or may not use up the question it
// names.
TEST_F(ChatRuns, QuestionsWaitPerRunAndNoCommandLineAgentTakesAnAnswer) {
  const fs::path cwd = folder("questions", "questions");
  // start() returns while the turn is still running; answer(id) further down collects its reply.
  const int id = start(turn("qa", "opencode", cwd, {{"model", "m"}}), 1);
  // A question can be answered only once the run has asked it, so wait for the line that carries
  // the request.
  wait_for(1, [](const json& event) { return event["kind"] == "line" && event["line"].get<std::string>().find("requestUserInput") != std::string::npos; });
  // An answer under the wrong run id leaves the question waiting, as the next call shows by
  // getting a different error.
  EXPECT_EQ(call("chat_answer", {{"runId", "other"}, {"requestId", "qa:7:0"}, {"answer", "a"}})["error"],
            "That question belongs to a different run");
  // The question is found, but the agent has no way to receive the answer. This attempt still uses
  // the question up, so the same call repeated next is told it no longer waits.
  EXPECT_EQ(call("chat_answer", {{"runId", "qa"}, {"requestId", "qa:7:0"}, {"answer", "a"}})["error"],
            "This agent cannot take an answer while it runs");
  EXPECT_EQ(call("chat_answer", {{"runId", "qa"}, {"requestId", "qa:7:0"}, {"answer", "a"}})["error"],
            "That question is no longer waiting");
  // A second question of the same run has its own id and is unaffected by the first one being used
  // up.
  EXPECT_EQ(call("chat_answer", {{"runId", "qa"}, {"requestId", "qa:q1:0"}, {"answer", "yes"}})["error"],
            "This agent cannot take an answer while it runs");
  // The run is still going, so it is cancelled before its reply is collected.
  EXPECT_EQ(call("chat_cancel", {{"runId", "qa"}})["ok"], true);
  EXPECT_EQ(answer(id)["ok"], true);
  // Shows why no answer can be delivered: the agent's stdin is the null device.
  EXPECT_EQ(read_json(record(cwd) / "stdin.json")["null"], true);
}

// Run once with an agent that merely waits and once with one that ignores SIGTERM; both must give
// the same exit event and be dead when the reply arrives.
TEST_F(ChatRuns, ACancelStopsTheRunAtOnceAndASecondTurnOfARunningIdIsRefused) {
  for (const std::string scenario : {"wait", "ignore-term"}) {
    SCOPED_TRACE(scenario);
    const fs::path cwd = folder(scenario, scenario);
    const int channel = scenario == "wait" ? 1 : 2;
    const int id = start(turn("c-" + scenario, "opencode", cwd, {{"model", "m"}}), channel);
    // The agent must be up before the cancel, or the test would be about stopping a run that has
    // barely started.
    wait_for_line(channel, "ready");
    // The second turn listens on channel 51 or 52, so nothing of it can mix with the first run's
    // events.
    EXPECT_EQ(run(turn("c-" + scenario, "opencode", cwd, {{"model", "m"}}), 50 + channel)["error"],
              "Chat run c-" + scenario + " is already running");
    EXPECT_EQ(call("chat_cancel", {{"runId", "c-" + scenario}})["result"], nullptr);
    EXPECT_EQ(answer(id)["ok"], true);
    // The code is null rather than a number because the agent was stopped and did not exit by
    // itself.
    EXPECT_EQ(events(channel).back(), json({{"kind", "exit"}, {"code", nullptr}, {"cancelled", true}, {"limit", nullptr}}));
    // Checked without waiting: once the turn is answered, its agent must already be gone.
    EXPECT_FALSE(alive(read_pid(record(cwd) / "pid")));
  }
  // An id that runs no more is cancelled without complaint, and can run again.
  EXPECT_EQ(call("chat_cancel", {{"runId", "c-wait"}})["ok"], true);
  EXPECT_EQ(call("chat_cancel", {{"runId", "never-ran"}})["ok"], true);
  // The id c-wait is used again in a new folder and on a fresh channel; its exit must not inherit
  // the cancelled mark of the earlier run.
  EXPECT_EQ(run(turn("c-wait", "opencode", folder("again"), {{"model", "m"}}), 3)["ok"], true);
  EXPECT_EQ(events(3).back()["cancelled"], false);
}

// Only the main window may start chats here; that other windows' runs go
// on is the registry's own test (tests/src/chat).
TEST_F(ChatRuns, ClosingTheWindowStopsItsRuns) {
  const fs::path cwd = folder("own", "wait");
  const int id = start(turn("own", "opencode", cwd, {{"model", "m"}}), 1);
  wait_for_line(1, "ready");
  EXPECT_EQ(call("close_window_confirmed", json::object())["ok"], true);
  // The pending chat_run is still answered after the window closes, with success, just as after a
  // cancel.
  EXPECT_EQ(answer(id)["ok"], true);
  EXPECT_EQ(events(1).back(), json({{"kind", "exit"}, {"code", nullptr}, {"cancelled", true}, {"limit", nullptr}}));
  const pid_t pid = read_pid(record(cwd) / "pid");
  wait_until_dead(pid);
  EXPECT_FALSE(alive(pid));
}

// One agent ignores SIGTERM and the other does not, under two different command lines, so quitting
// has to deal with both at the same time.
TEST_F(ChatRuns, QuittingStopsEveryRunAndKillsAnAgentThatIgnoresSigterm) {
  const fs::path stubborn = folder("stubborn", "ignore-term");
  const fs::path forked = folder("forked", "wait");
  // The ids of both turns are dropped, as the test looks at the agents themselves and not at
  // replies from a process that is ending.
  start(turn("s", "opencode", stubborn, {{"model", "m"}}), 1);
  start(turn("f", "kilo", forked), 2);
  // Both agents must be up before the quit; otherwise one could be missed by never having started.
  wait_for_line(1, "ready");
  wait_for_line(2, "ready");
  harness_->send("quit_app");
  // Waits for the program itself to end, and a forced stop of an agent must not turn its exit code
  // into a failure.
  EXPECT_EQ(harness_->exit(), 0);
  for (const fs::path& cwd : {stubborn, forked}) {
    // The pid files lie in the run folders, so they can still be read after the program has gone.
    const pid_t pid = read_pid(record(cwd) / "pid");
    wait_until_dead(pid);
    EXPECT_FALSE(alive(pid));
  }
}

// The cost watch's first check, 15 s after the launch, finds the run's own
// Claude session over the cap: the agent is paused and the window told
// once; a cancel still ends the paused run.
class ChatCostWatch : public ChatRuns {
 protected:
  // The cost guard finds Claude's sessions where its install detection
  // says, which the profile's folder matches.
  ChatCostWatch() : ChatRuns({{"CLAUDE_CONFIG_DIR", std::nullopt}}) {}
};

// Prices and caps are written before the turn starts, so they are in place when the watch first
// looks.
TEST_F(ChatCostWatch, ARunOverTheSessionCapIsPausedAndTheWindowToldOnce) {
  fs::create_directories(home());
  std::ofstream(home() / "prices.json")
      << R"([{"model": "test-model", "input_per_mtok": 1, "output_per_mtok": 2, "cached_per_mtok": 0.5}])";
  // The session comes to 12 dollars, over its cap of 10 but well under the day's 100, so only the
  // session cap can be the reason for the pause.
  std::ofstream(home() / "cost_cap.json") << R"({"session_cap_usd": 10, "day_cap_usd": 100})";
  const fs::path cwd = folder("spend", "spend");
  const fs::path config = dir_ / "HOME" / ".claude";
  const int id = start(turn("spend", "claude", cwd, {{"model", "m"}, {"claudeProfile", claude_profile({{"configDir", config.string()}})}}), 1);
  // The agent prints this line once its session is written; the wait for the pause event follows.
  wait_for_line(1, "spent");
  json paused = window_event("cost-cap-paused");
  ASSERT_TRUE(paused.is_object());
  EXPECT_EQ(paused["runId"], "spend");
  EXPECT_EQ(paused["sessionId"], "spend-1");
  EXPECT_EQ(paused["cwd"], cwd.string());
  EXPECT_EQ(paused["sessionCostUsd"], 12.0);
  EXPECT_TRUE(paused["message"].get<std::string>().starts_with("Stopped at $12.00")) << paused.dump();
  // The guard's SIGSTOP takes effect once the agent is scheduled.
  const pid_t agent = read_pid(record(cwd) / "pid");
  corvandel::testing::wait_until([&] { return proc_state(agent) == 'T'; });
  // A stopped process does not act on SIGTERM until it is continued, so cancelling a paused run
  // takes more than the ordinary signal.
  EXPECT_EQ(call("chat_cancel", {{"runId", "spend"}})["ok"], true);
  EXPECT_EQ(answer(id)["ok"], true);
  EXPECT_EQ(events(1).back(), json({{"kind", "exit"}, {"code", nullptr}, {"cancelled", true}, {"limit", nullptr}}));
}

}  // namespace
