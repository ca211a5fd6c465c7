// Terminal tabs through the command harness: the real daemon and attach
// bridges, started from the harness's own executable, with private short
// CORVANDEL_HOME, HOME and XDG folders; Claude Code is a fake that records
// its arguments, prints a usage-limit line, saves a session and exits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/client.h"
#include "core/spend/limit_history/limit_history.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::model::AgentName;
using corvandel::testing::ClaudeTranscript;
using corvandel::testing::FakeAgent;
using corvandel::testing::wait_until_dead;
using nlohmann::json;

constexpr int kEvents = 7;

class Harness : public ::testing::Test {
 protected:
  Harness() {
    claude_.emplace(AgentName::Claude, dir_ / "fake");
    claude_->records_argv_to(claude_argv())
        .prints({"Claude AI usage limit reached"})
        .writes_session(ClaudeTranscript(util::new_uuid_v4(), project().string()).user("hi"),
                        dir_ / "HOME" / ".claude");
    start_window();
  }

  ~Harness() override {
    harness_.reset();
    stop_daemon();
  }

  // The window quits and a new one starts; the daemon runs on.
  void start_window() {
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir_.path(),
                     corvandel::testing::HarnessOptions{
                         .project = project(),
                         .home = home(),
                         .env = {{claude_->override_variable(), claude_->path().string()}, {"SHELL", "/bin/sh"}}});
  }
  // The window quits and a new one starts; the daemon runs on.
  void restart_window() {
    harness_.reset();
    events_.clear();
    start_window();
  }

  fs::path project() const { return dir_ / "p"; }
  fs::path home() const { return dir_ / "h"; }
  fs::path claude_argv() const { return dir_ / "claude-argv"; }

  // The running daemon's, or 0.
  pid_t daemon_pid() const {
    std::ifstream pid_file(home() / "daemon" / "daemon.pid");
    pid_t pid = 0;
    return pid_file >> pid && pid > 0 ? pid : 0;
  }
  // SIGTERM stops it as a shutdown does; SIGKILL ends it under its tabs.
  void stop_daemon(int signal = SIGTERM) {
    const pid_t pid = daemon_pid();
    if (pid > 0 && ::kill(pid, signal) == 0) wait_until_dead(pid);
  }

  // Sends a request and reads up to its answer, keeping the channel's
  // messages that come before it.
  json call(const std::string& cmd, json args) {
    json answer = harness_->call(cmd, args);
    for (json& line : harness_->take_kept()) keep(line);
    return answer;
  }

  // Sends every request at once, then reads their answers in order.
  std::vector<json> call_each(const std::string& cmd, const std::vector<json>& args) {
    std::vector<int> ids;
    for (const json& one : args) ids.push_back(harness_->send(cmd, one));
    std::vector<json> answers;
    for (int id : ids) answers.push_back(harness_->answer(id));
    for (json& line : harness_->take_kept()) keep(line);
    return answers;
  }

  static json shell_start(const std::string& id) {
    return {{"target", {{"kind", "shell"}}}, {"sessionId", id}, {"cols", 80}, {"rows", 24}};
  }
  // {"sessionId"} of new tabs.
  static std::vector<json> new_tabs(std::size_t count) {
    std::vector<json> tabs;
    for (std::size_t i = 0; i < count; ++i) tabs.push_back({{"sessionId", util::new_uuid_v4()}});
    return tabs;
  }
  // The starts of shell tabs, one for each {"sessionId"}.
  static std::vector<json> shell_starts(const std::vector<json>& tabs) {
    std::vector<json> starts;
    for (const json& tab : tabs) starts.push_back(shell_start(tab["sessionId"]));
    return starts;
  }

  // The page's part when its terminal panel starts: the project's
  // sessions that no tab shows, then a tab for each.
  std::vector<std::string> listed() {
    json answer = call("list_project_terminals", json::object());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    std::vector<std::string> ids;
    for (const json& session : answer["result"]) ids.push_back(session["daemonSessionId"]);
    return ids;
  }
  static json attach_args(const std::string& tab, const std::string& daemon_session) {
    return {{"sessionId", tab}, {"daemonSessionId", daemon_session}, {"cols", 80}, {"rows", 24}};
  }
  json attach(const std::string& tab, const std::string& daemon_session) {
    return call("attach_terminal", attach_args(tab, daemon_session));
  }

  // Waits until the daemon has seen the session end.
  void wait_until_ended(const std::string& daemon_session) {
    auto paths = corvandel::daemon::DaemonPaths::in_dir(home() / "daemon");
    while (true) {
      auto client = corvandel::daemon::Client::connect(paths);
      ASSERT_TRUE(client) << client.error().full_message();
      auto sessions = client->list();
      ASSERT_TRUE(sessions) << sessions.error().full_message();
      for (const auto& session : *sessions) {
        if (session.id == daemon_session && !session.state.is_live()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  json start(const std::string& id, json extra = json::object()) {
    json args = shell_start(id);
    args.update(extra);
    return call("start_terminal", args);
  }

  void subscribe() { ASSERT_EQ(call("subscribe_terminal_events", {{"events", {{"__channel", kEvents}}}})["ok"], true); }
  json write(const std::string& id, const std::string& data) {
    return call("write_terminal", {{"sessionId", id}, {"data", data}});
  }

  // Reads until an event of the tab satisfies `done`; the events seen so
  // far stay in events_.
  void wait_for(const std::function<bool(const json&)>& done) {
    for (const json& seen : events_) {
      if (done(seen)) return;
    }
    while (true) {
      json next = harness_->next_kept_line();
      ASSERT_FALSE(next.is_null()) << "harness ended first";
      if (keep(next) && done(events_.back())) return;
    }
  }
  void wait_for_output(const std::string& id, const std::string& bytes) {
    wait_for([&](const json&) { return output(id).find(bytes) != std::string::npos; });
  }
  std::vector<json> exits(const std::string& id) const {
    std::vector<json> found;
    for (const json& event : events_) {
      if (event["event"] == "terminal-exit" && event["payload"]["sessionId"] == id) found.push_back(event["payload"]);
    }
    return found;
  }
  void wait_for_exits(const std::string& id, std::size_t count) {
    wait_for([&](const json&) { return exits(id).size() >= count; });
  }
  std::string output(const std::string& id) const {
    std::string bytes;
    for (const json& event : events_) {
      if (event["event"] != "terminal-output" || event["payload"]["sessionId"] != id) continue;
      auto decoded = util::base64_decode(event["payload"]["data"].get<std::string>());
      if (decoded) bytes.append(decoded->begin(), decoded->end());
    }
    return bytes;
  }
  // Every event of the tab after its first exit.
  std::size_t events_after_first_exit(const std::string& id) const {
    std::size_t after = 0;
    bool exited = false;
    for (const json& event : events_) {
      if (event["payload"].is_object() && event["payload"].value("sessionId", "") != id) continue;
      if (exited) ++after;
      if (event["event"] == "terminal-exit") exited = true;
    }
    return after;
  }

  std::vector<json> events_;

 private:
  // A channel message joins events_.
  bool keep(const json& line) {
    if (!line.contains("channel")) return false;
    events_.push_back(line["message"]);
    return true;
  }

  corvandel::testing::TempDir dir_;
  std::optional<FakeAgent> claude_;
  std::optional<corvandel::testing::CommandHarness> harness_;
};

TEST_F(Harness, AShellTabRunsWritesResizesAndCloses) {
  const std::string tab = util::new_uuid_v4();
  EXPECT_EQ(start(tab)["error"], "Register this window's terminal event channel before launching terminals");
  subscribe();
  json started = start(tab);
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["result"]["sessionId"], tab);
  EXPECT_EQ(started["result"]["target"], json({{"kind", "shell"}}));
  EXPECT_FALSE(started["result"].contains("initialPrompt"));
  EXPECT_TRUE(started["result"].contains("daemonSessionId"));

  ASSERT_EQ(call("resize_terminal", {{"sessionId", tab}, {"cols", 0}, {"rows", 0}})["ok"], true);
  ASSERT_EQ(write(tab, "stty size\r")["ok"], true);
  wait_for_output(tab, "1 1\r\n");
  ASSERT_EQ(write(tab, "printf 'a\\001b\\n'\r")["ok"], true);
  wait_for_output(tab, std::string("a\x01" "b\r\n", 5));

  json closed = call("close_terminal", {{"sessionId", tab}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  std::vector<json> ends = exits(tab);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1]["detached"], true);
  EXPECT_EQ(write(tab, "x")["error"], "Terminal session is no longer available in this window");
}

// The window moves to another project: its next shell starts there; its
// own storage is refused and leaves the window where it was.
TEST_F(Harness, AWindowMovedToAnotherProjectStartsItsTabsThere) {
  subscribe();
  fs::path other = project().parent_path() / "other";
  fs::create_directories(other);
  fs::create_directories(home() / "tasks");
  EXPECT_EQ(call("set_workspace_root", {{"path", (home() / "tasks").string()}})["error"],
            "That folder is Corvandel's own storage, not a project");
  ASSERT_EQ(call("set_workspace_root", {{"path", other.string()}})["ok"], true);
  const std::string tab = util::new_uuid_v4();
  ASSERT_EQ(start(tab)["ok"], true);
  ASSERT_EQ(write(tab, "pwd\r")["ok"], true);
  wait_for_output(tab, fs::canonical(other).string() + "\r\n");
}

// A shell may work in an open chat worktree; while its session lives the
// worktree cannot be removed, and once the tab has closed it can.
TEST_F(Harness, AShellInAChatWorktreeHoldsItUntilTheTabCloses) {
  corvandel::testing::GitRepo::init(project());
  subscribe();
  json made = call("chat_worktree_create", {{"project", project().string()}, {"title", "chat"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string checkout = made["result"]["path"];
  const std::string tab = util::new_uuid_v4();
  ASSERT_EQ(start(tab, {{"cwd", checkout}})["ok"], true);
  ASSERT_EQ(write(tab, "pwd\r")["ok"], true);
  wait_for_output(tab, checkout + "\r\n");

  const json args = {{"project", project().string()}, {"id", made["result"]["id"]}};
  EXPECT_EQ(call("chat_worktree_remove", args)["error"],
            "A live or interrupted session still owns this worktree. Stop/resolve its sessions and close its "
            "project window before archiving");
  EXPECT_TRUE(fs::exists(checkout));
  ASSERT_EQ(call("close_terminal", {{"sessionId", tab}})["ok"], true);
  EXPECT_EQ(call("chat_worktree_remove", args)["ok"], true);
  EXPECT_FALSE(fs::exists(checkout));
}

TEST_F(Harness, AShellThatExitsReportsItsCodeAndNothingAfter) {
  subscribe();
  const std::string tab = util::new_uuid_v4();
  ASSERT_EQ(start(tab)["ok"], true);
  ASSERT_EQ(write(tab, "exit 4\r")["ok"], true);
  wait_for_exits(tab, 1);
  EXPECT_EQ(exits(tab)[0], json({{"sessionId", tab}, {"code", 4}, {"detached", false}}));
  // Closing an ended tab answers at once with its local exit, detached.
  EXPECT_EQ(call("close_terminal", {{"sessionId", tab}})["ok"], true);
  EXPECT_EQ(exits(tab).size(), 2u);
  EXPECT_EQ(events_after_first_exit(tab), 1u);
}

TEST_F(Harness, BadInputGetsOneClearAnswer) {
  subscribe();
  fs::path file = project() / "file.txt";
  std::ofstream(file) << "x";
  fs::create_directories(home() / "tasks");
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::string tab = util::new_uuid_v4();
  const json shell = {{"kind", "shell"}};
  const std::vector<Case> cases = {
      {"start_terminal", {{"target", shell}, {"sessionId", "abc"}, {"cols", 80}, {"rows", 24}},
       "Invalid terminal session ID"},
      {"close_terminal", {{"sessionId", "abc"}}, "Invalid terminal session ID"},
      {"start_terminal", {{"target", shell}, {"sessionId", tab}, {"cols", 70000}, {"rows", 24}},
       "invalid args `cols` for command `start_terminal`: invalid value: integer `70000`, expected u16"},
      {"start_terminal", {{"target", shell}, {"sessionId", tab}, {"cols", 80}, {"rows", 24}, {"cwd", file.string()}},
       "Choose a project folder, not the filesystem root"},
      {"start_terminal",
       {{"target", shell}, {"sessionId", tab}, {"cols", 80}, {"rows", 24}, {"cwd", (home() / "tasks").string()}},
       "That folder is Corvandel's own storage, not a project"},
      {"start_terminal",
       {{"target", {{"kind", "agent"}, {"agent", "codex"}}}, {"sessionId", tab}, {"cols", 80}, {"rows", 24},
        {"cwd", project().string()}},
       "A custom terminal directory is only supported for shells"},
      {"close_terminal", {{"sessionId", tab}}, "Terminal session is no longer available in this window"},
      {"attach_terminal", {{"sessionId", "abc"}, {"daemonSessionId", tab}, {"cols", 80}, {"rows", 24}},
       "Invalid terminal session ID"},
      {"attach_terminal", {{"sessionId", tab}, {"daemonSessionId", tab}, {"cols", 80}, {"rows", 24}},
       "This project has no such terminal session"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.cmd, c.args)["error"], c.error) << c.args.dump();
  json extra_key = start(tab, {{"target", {{"kind", "shell"}, {"agent", "codex"}}}});
  EXPECT_EQ(extra_key["ok"], false);
  EXPECT_EQ(extra_key["error"].get<std::string>().rfind("invalid args `target` for command `start_terminal`", 0), 0u)
      << extra_key.dump();

  // The window goes on: the same id opens a tab, which takes 1 MiB of input
  // and still answers.
  ASSERT_EQ(start(tab)["ok"], true);
  ASSERT_EQ(write(tab, "cat > /dev/null\r")["ok"], true);
  std::string mebibyte;
  while (mebibyte.size() < (1u << 20)) mebibyte += std::string(63, 'x') + "\r";
  EXPECT_EQ(write(tab, mebibyte)["ok"], true);
  ASSERT_EQ(write(tab, "\x04" "echo alive-$((6*7))\r")["ok"], true);
  wait_for_output(tab, "alive-42");
}

TEST_F(Harness, ClosingWithTheDaemonGoneCannotConfirmTheStop) {
  subscribe();
  const std::string tab = util::new_uuid_v4();
  ASSERT_EQ(start(tab)["ok"], true);
  ASSERT_EQ(write(tab, "echo ready\r")["ok"], true);
  wait_for_output(tab, "ready\r\n");
  // The daemon dies under the tab: the bridge ends, and the tab reports a
  // detached end (its session was not stopped).
  stop_daemon(SIGKILL);
  wait_for_exits(tab, 1);
  EXPECT_EQ(exits(tab)[0]["detached"], true);
  stop_daemon();
  const std::string refusal =
      "Cannot confirm Stop: the daemon is unavailable and the original process may still be running. Reconnect and "
      "inspect its interrupted history.";
  EXPECT_EQ(call("close_terminal", {{"sessionId", tab}})["error"], refusal);
  // The tab stays registered in the window.
  EXPECT_EQ(call("close_terminal", {{"sessionId", tab}})["error"], refusal);
}

// A stopped daemon still holds its socket, so starting another would not
// help: a new tab names the process that does not answer, and tabs start
// again once it goes on.
TEST_F(Harness, AStoppedDaemonIsNamedAndTabsStartOnceItGoesOn) {
  subscribe();
  ASSERT_EQ(start(util::new_uuid_v4())["ok"], true);
  const pid_t daemon = daemon_pid();
  ASSERT_GT(daemon, 0);
  {
    corvandel::testing::StoppedProcess stopped(daemon);
    EXPECT_EQ(start(util::new_uuid_v4())["error"], "Corvandel's terminal daemon (process " + std::to_string(daemon) +
                                                       ") does not answer (it may be stopped). End it, then try "
                                                       "again.");
  }
  EXPECT_EQ(start(util::new_uuid_v4())["ok"], true);
}

// The daemon keeps 64 sessions. A closed tab, or one whose program ended,
// gives its place to a new tab, also across a restart of the window; only
// programs still running in tabs fill the places.
TEST_F(Harness, ClosedTabsGiveTheirPlacesToNewOnes) {
  subscribe();
  const std::string ended = util::new_uuid_v4();
  ASSERT_EQ(start(ended)["ok"], true);
  ASSERT_EQ(write(ended, "exit 3\r")["ok"], true);
  wait_for_exits(ended, 1);
  // Eight at a time, as fast as a window opens and closes them.
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<json> tabs;
    for (int i = 0; i < 8; ++i) tabs.push_back({{"sessionId", util::new_uuid_v4()}});
    for (const json& started : call_each("start_terminal", shell_starts(tabs))) {
      ASSERT_EQ(started["ok"], true) << "batch " << batch << ": " << started.dump();
    }
    for (const json& closed : call_each("close_terminal", tabs)) ASSERT_EQ(closed["ok"], true) << closed.dump();
  }
  // Its session gave its place meanwhile: the tab still closes.
  json closed = call("close_terminal", {{"sessionId", ended}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();

  restart_window();
  subscribe();
  std::vector<json> open;
  for (int i = 0; i < 64; ++i) open.push_back({{"sessionId", util::new_uuid_v4()}});
  for (const json& started : call_each("start_terminal", shell_starts(open))) {
    ASSERT_EQ(started["ok"], true) << started.dump();
  }
  // Output shows that each tab's bridge follows its session.
  for (std::size_t i = 0; i < open.size(); ++i) {
    ASSERT_EQ(write(open[i]["sessionId"], "echo $((2000+" + std::to_string(i) + "))\r")["ok"], true);
  }
  for (std::size_t i = 0; i < open.size(); ++i) wait_for_output(open[i]["sessionId"], std::to_string(2000 + i) + "\r\n");
  EXPECT_EQ(start(util::new_uuid_v4())["error"],
            "daemon session limit reached (64 sessions): 64 run in open terminal tabs; close the terminal tabs you no "
            "longer need in the Corvandel window");
}

// A window that closes leaves its tabs' sessions running; the next window
// of the project takes them up again as its tabs, in their order, each with
// its recent output, and one that ended meanwhile shows how it ended. Task
// runs and the tabs of other projects stay where they are; a tab closed with
// its close button is gone for good.
TEST_F(Harness, TabsComeBackWhenTheProjectsWindowOpensAgain) {
  subscribe();
  fs::path other = project().parent_path() / "other";
  fs::create_directories(other);
  ASSERT_EQ(call("set_workspace_root", {{"path", other.string()}})["ok"], true);
  ASSERT_EQ(start(util::new_uuid_v4())["ok"], true);
  ASSERT_EQ(call("set_workspace_root", {{"path", project().string()}})["ok"], true);
  json saved = call("save_task", {{"config", {{"name", "Tidy"}, {"agent", "claude"}, {"instructions", "Tidy."},
                                              {"files", json::array()}, {"skills", json::array()}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string task_tab = util::new_uuid_v4();
  ASSERT_EQ(call("run_task", {{"revisionId", saved["result"]["revisionId"]}, {"request", ""}, {"sessionId", task_tab},
                              {"cols", 80}, {"rows", 24}})["ok"],
            true);

  const std::string running = util::new_uuid_v4(), ending = util::new_uuid_v4();
  json first = start(running);
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(write(running, "echo before-$((1+1))\r")["ok"], true);
  wait_for_output(running, "before-2\r\n");
  const fs::path go = project().parent_path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  json second = start(ending);
  ASSERT_EQ(second["ok"], true) << second.dump();
  ASSERT_EQ(write(ending, "echo wait''ing; read x < " + go.string() + "; exit 5\r")["ok"], true);
  wait_for_output(ending, "waiting\r\n");
  const std::vector<std::string> sessions = {first["result"]["daemonSessionId"], second["result"]["daemonSessionId"]};

  restart_window();
  std::ofstream(go) << "go" << std::endl;
  wait_until_ended(sessions[1]);
  subscribe();
  ASSERT_EQ(listed(), sessions);
  const std::string running_again = util::new_uuid_v4(), ended_again = util::new_uuid_v4();
  json attached = attach(running_again, sessions[0]);
  ASSERT_EQ(attached["ok"], true) << attached.dump();
  EXPECT_EQ(attached["result"]["daemonSessionId"], sessions[0]);
  EXPECT_EQ(attached["result"]["target"], json({{"kind", "shell"}}));
  ASSERT_EQ(attach(ended_again, sessions[1])["ok"], true);
  // Once shown, a session is no other tab's.
  EXPECT_EQ(attach(util::new_uuid_v4(), sessions[0])["error"], "That terminal session is already open in a window");
  EXPECT_TRUE(listed().empty());

  wait_for_output(running_again, "before-2\r\n");
  ASSERT_EQ(write(running_again, "echo after-$((2+2))\r")["ok"], true);
  wait_for_output(running_again, "after-4\r\n");
  wait_for_exits(ended_again, 1);
  EXPECT_EQ(exits(ended_again)[0], json({{"sessionId", ended_again}, {"code", 5}, {"detached", false}}));

  EXPECT_EQ(call("close_terminal", {{"sessionId", ended_again}})["ok"], true);
  EXPECT_EQ(call("close_terminal", {{"sessionId", running_again}})["ok"], true);
  restart_window();
  subscribe();
  EXPECT_TRUE(listed().empty());
}

// A daemon that died under a tab leaves its session to the next daemon,
// which restores it without owning its program: the tab comes back showing
// that it ended, and once its program is gone, closing it takes it out.
TEST_F(Harness, ATabWhoseDaemonDiedComesBackAndCloses) {
  subscribe();
  const std::string tab = util::new_uuid_v4();
  json started = start(tab);
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string session = started["result"]["daemonSessionId"];
  ASSERT_EQ(write(tab, "echo ready\r")["ok"], true);
  wait_for_output(tab, "ready\r\n");
  auto client = corvandel::daemon::Client::connect(corvandel::daemon::DaemonPaths::in_dir(home() / "daemon"));
  ASSERT_TRUE(client);
  auto sessions = client->list();
  ASSERT_TRUE(sessions && sessions->size() == 1u && sessions->front().pid);
  const auto shell = static_cast<pid_t>(*sessions->front().pid);
  stop_daemon(SIGKILL);
  wait_until_dead(shell);

  restart_window();
  subscribe();
  ASSERT_EQ(listed(), std::vector<std::string>{session});
  const std::string again = util::new_uuid_v4();
  ASSERT_EQ(attach(again, session)["ok"], true);
  wait_for_exits(again, 1);
  EXPECT_EQ(exits(again)[0]["detached"], true);
  json closed = call("close_terminal", {{"sessionId", again}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_TRUE(listed().empty());
}

// Every window that opens takes up the tabs the last one left, so however
// often the window closes with its tabs open, none is left running without
// a tab: once all 64 places are held, closing one of them makes room.
TEST_F(Harness, ManyRestartsWithTabsOpenLeaveEveryPlaceInATab) {
  subscribe();
  std::vector<std::string> sessions;
  for (const json& started : call_each("start_terminal", shell_starts(new_tabs(8)))) {
    ASSERT_EQ(started["ok"], true) << started.dump();
    sessions.push_back(started["result"]["daemonSessionId"]);
  }
  // Started all at once, the sessions came about in an order of their own,
  // which every later window keeps.
  std::sort(sessions.begin(), sessions.end());
  std::vector<std::string> order;
  std::vector<json> tabs;
  for (int restart = 0; restart < 3; ++restart) {
    restart_window();
    subscribe();
    std::vector<std::string> listing = listed();
    if (order.empty()) {
      order = listing;
      std::sort(listing.begin(), listing.end());
      ASSERT_EQ(listing, sessions);
    }
    ASSERT_EQ(listed(), order) << "restart " << restart;
    tabs = new_tabs(order.size());
    std::vector<json> attaches;
    for (std::size_t i = 0; i < order.size(); ++i) attaches.push_back(attach_args(tabs[i]["sessionId"], order[i]));
    for (const json& attached : call_each("attach_terminal", attaches)) {
      ASSERT_EQ(attached["ok"], true) << attached.dump();
    }
  }
  std::vector<json> more = new_tabs(56);
  for (const json& started : call_each("start_terminal", shell_starts(more))) {
    ASSERT_EQ(started["ok"], true) << started.dump();
  }
  // Output (replayed, or a new shell's prompt) shows that each tab's bridge
  // follows its session.
  more.insert(more.end(), tabs.begin(), tabs.end());
  for (const json& tab : more) wait_for([&](const json&) { return !output(tab["sessionId"]).empty(); });
  EXPECT_EQ(start(util::new_uuid_v4())["error"],
            "daemon session limit reached (64 sessions): 64 run in open terminal tabs; close the terminal tabs you no "
            "longer need in the Corvandel window");
  ASSERT_EQ(call("close_terminal", tabs.front())["ok"], true);
  json started = start(util::new_uuid_v4());
  EXPECT_EQ(started["ok"], true) << started.dump();
}

// ---- saved tasks ----

json claude_task() {
  return {{"name", "Tidy"}, {"agent", "claude"}, {"instructions", "Tidy the README."}, {"files", json::array()},
          {"skills", json::array()}};
}

json run_args(const std::string& revision, const std::string& tab) {
  return {{"revisionId", revision}, {"request", "Keep it short."}, {"sessionId", tab}, {"cols", 80}, {"rows", 24}};
}

json find_run(const json& runs, const std::string& tab) {
  for (const json& run : runs) {
    if (run["sessionId"] == tab) return run;
  }
  return nullptr;
}

TEST_F(Harness, ATaskRunsAsItsAgentAndResumesItsOwnSession) {
  subscribe();
  json saved = call("save_task", {{"config", claude_task()}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string tab = util::new_uuid_v4();
  json started = call("run_task", run_args(saved["result"]["revisionId"], tab));
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["result"]["target"], json({{"kind", "agent"}, {"agent", "claude"}}));
  wait_for_exits(tab, 1);

  // The exit is recorded before the window sees it; the listing's own
  // capture attempt finds the session the agent saved.
  json runs = call("list_task_runs", json::object());
  json run = find_run(runs["result"], tab);
  ASSERT_TRUE(run.is_object()) << runs.dump();
  EXPECT_EQ(run["status"], "exited");
  EXPECT_EQ(run["exitCode"], 0);
  ASSERT_TRUE(run["nativeSession"].is_object()) << run.dump();

  auto store = corvandel::workflows::WorkflowStore::open(home() / "tasks");
  ASSERT_TRUE(store) << store.error().full_message();
  auto stored = store->run(project(), run["id"].get<std::string>());
  ASSERT_TRUE(stored) << stored.error().full_message();
  auto argv = FakeAgent::recorded_runs(claude_argv());
  ASSERT_EQ(argv.size(), 1u);
  ASSERT_FALSE(argv[0].empty());
  EXPECT_EQ(argv[0].back(), corvandel::workflows::task_prompt(*stored));

  // The limit line reached the tab once and the history once.
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [&](const json& event) {
                            return event["event"] == "agent-limit" && event["payload"]["sessionId"] == tab;
                          }),
            1);
  auto records = corvandel::limit_history::read_all(project());
  ASSERT_TRUE(records) << records.error().full_message();
  EXPECT_EQ(records->size(), 1u);

  const std::string again = util::new_uuid_v4();
  json resumed = call("resume_task_run", {{"runId", run["id"]}, {"sessionId", again}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["result"]["resumed"], true);
  EXPECT_EQ(resumed["result"]["nativeSession"], run["nativeSession"]);
  wait_for_exits(again, 1);
  json second = find_run(call("list_task_runs", json::object())["result"], again);
  EXPECT_EQ(second["status"], "exited");
  EXPECT_EQ(second["resumeOf"], run["id"]);
  EXPECT_EQ(second["nativeSession"], run["nativeSession"]);
  argv = FakeAgent::recorded_runs(claude_argv());
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_NE(std::find(argv[1].begin(), argv[1].end(), run["nativeSession"]["id"].get<std::string>()), argv[1].end());
}

TEST_F(Harness, ATaskRunThatCannotLaunchSaysWhyAndIsRecordedSo) {
  json saved = call("save_task", {{"config", claude_task()}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string revision = saved["result"]["revisionId"];
  const std::string tab = util::new_uuid_v4();
  EXPECT_EQ(call("run_task", run_args(revision, "abc"))["error"], "Invalid terminal session ID");
  EXPECT_EQ(call("run_task", run_args("no-such-revision", tab))["error"], "Task revision not found in this project");
  // Before the window registered its channel: the run is created, and ends
  // "launchFailed" with the answer's text rather than "launching".
  const std::string unregistered = "Register this window's terminal event channel before launching terminals";
  EXPECT_EQ(call("run_task", run_args(revision, tab))["error"], unregistered);
  json runs = call("list_task_runs", json::object())["result"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "launchFailed");
  EXPECT_EQ(runs[0]["error"], unregistered);
  EXPECT_EQ(FakeAgent::recorded_runs(claude_argv()).size(), 0u);
}

}  // namespace
