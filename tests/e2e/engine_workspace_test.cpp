// The local engine (`corvandel api`) serving the workspace as whole
// processes: a project's dot tasks created, run by the real dot worker
// (`corvandel-desktop do`, with the stand-in brain and agents of the dot
// tests first on PATH), followed through the project's event feed, and
// what becomes of a task when its worker or the engine is killed; then the
// engine beside the desktop (the command harness) for the approvals that
// wait there and the tools of an agent joined to one project.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "core/control/protocol/protocol.h"
#include "core/base/util/text.h"
#include "core/dot_cli/dot_cli/dot_cli.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/project_id.h"
#include "tests/e2e/dot_do_fixture.h"
#include "tests/e2e/sidecar_engine.h"
#include "tests/support/command_harness.h"
#include "tests/support/control_client.h"
#include "tests/support/git_fixture.h"
#include "tests/support/marker_repo.h"
#include "tests/support/test_support.h"

namespace corvandel::dot_e2e {
namespace {

namespace sidecar_e2e = testing::sidecar_e2e;
using sidecar_e2e::Answer;
using sidecar_e2e::bearer;
using sidecar_e2e::exchange;
using sidecar_e2e::expect_error_shape;
using sidecar_e2e::Headers;
using sidecar_e2e::Program;
using testing::wait_until;
using Strings = std::vector<std::string>;

const fs::path kDesktop = CORVANDEL_DESKTOP_BINARY;
// The stand-in agent's work for a task that runs until it is stopped.
const std::string kLongWork = "echo $$ > \"$dir/agent.pid.tmp\" && mv \"$dir/agent.pid.tmp\" \"$dir/agent.pid\"; sleep 60";

// The engine with the dot stand-ins, serving the fixture's repository as a
// recent project.
class EngineTasks : public DotWorker {
 protected:
  EngineTasks() {
    EXPECT_TRUE(recent::RecentStore(dir_ / "data/dev.corvandel.terminal/recent-projects.json").record(repo_));
    project_id_ = v0::project_id(repo_);
  }
  ~EngineTasks() override {
    if (engine_) engine_->stop();
  }

  void start_engine() {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto [name, value] : base_env()) {
      // The engine finds the dot worker's program on PATH.
      if (name == "PATH") value += ":" + kDesktop.parent_path().string();
      env.emplace_back(name, value);
    }
    env.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
    env.emplace_back("XDG_RUNTIME_DIR", dir_.path().string());
    env.emplace_back("CORVANDEL_API_PORT", std::to_string(port_));
    const fs::path token = corvandel_home_ / "api.token";
    fs::remove(token);
    engine_.emplace(Strings{"api"}, env);
    wait_until([&] { return fs::exists(token) || engine_->exited(); });
    ASSERT_TRUE(fs::exists(token)) << engine_->finish().first;
    token_ = std::string(util::trim(read_file(token)));
  }
  // The engine as the desktop stops it.
  void kill_engine() {
    engine_->stop();
    engine_.reset();
  }

  Answer get(const std::string& path) { return exchange(port_, "GET", path, bearer(token_)); }
  Answer post(const std::string& path, const std::string& body = "") {
    return exchange(port_, "POST", path, bearer(token_), body);
  }
  std::string tasks_path() const { return "/v0/projects/" + project_id_ + "/tasks"; }
  std::string created(const std::string& title, const json& agent = nullptr) {
    json body = {{"title", title}};
    if (!agent.is_null()) body["dot_id"] = agent;
    Answer answer = post(tasks_path(), body.dump());
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.body_json().value("id", "");
  }
  json task(const std::string& id) { return get("/v0/tasks/" + id).body_json(); }
  // The feed's events, oldest first: kind and what they say of the task.
  json events(std::optional<std::uint64_t> after = std::nullopt) {
    std::string path = "/v0/projects/" + project_id_ + "/stream";
    if (after) path += "?after=" + std::to_string(*after);
    return get(path).body_json()["events"];
  }
  Strings moves(const std::string& id) {
    Strings seen;
    for (const json& event : events(0)) {
      if (event["kind"] == "moved" && event["data"]["task_id"] == id) seen.push_back(event["data"]["to"]);
    }
    return seen;
  }
  // The stand-in agent of the task's first call, which leads its own
  // process group, once it has started.
  pid_t agent_pid() const {
    const fs::path file = seen_ / "agent.pid";
    wait_until([&] { return fs::exists(file) && !read_file(file).empty(); });
    return static_cast<pid_t>(std::stol(read_file(file)));
  }
  std::size_t run_records() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(corvandel_home_ / "engine/runs", ec)) count += entry.path().extension() == ".json";
    return count;
  }

  std::uint16_t port_ = testing::free_port();
  std::string project_id_;
  std::string token_;
  std::optional<Program> engine_;
};

TEST_F(EngineTasks, ATaskIsCreatedRunByTheDotWorkerAndReportedThroughTheFeed) {
  start_engine();
  const std::string id = created("add a feature file", "claude");
  json first = events();
  ASSERT_EQ(first.size(), 1u) << first;
  EXPECT_EQ(first[0]["kind"], "task");
  EXPECT_EQ(first[0]["data"]["task"]["id"], id);
  EXPECT_EQ(first[0]["data"]["task"]["status"], "created");
  EXPECT_EQ(first[0]["data"]["task"]["agent"], "claude");

  Answer ran = post("/v0/tasks/" + id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.body_json()["status"], "running");
  // The worker records the task done; the engine then stores its report.
  wait_until([&] { return task(id)["report"].is_object(); });
  json done = task(id);
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(done["project_id"], project_id_);
  EXPECT_EQ(done["report"]["status"], "done") << done;
  EXPECT_TRUE(done["report"]["branch"].get<std::string>().starts_with("corvandel/")) << done;
  EXPECT_TRUE(fs::exists(corvandel_home_ / "dot/reports" / (id + ".json")));
  EXPECT_EQ(agent_args(1).empty(), false) << "the stand-in agent ran";
  expect_checkout_untouched();

  // The report follows the moves; every id is one more than the last.
  wait_until([&] { return events(0).back()["kind"] == "report"; });
  json all = events(0);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["id"], i + 1) << all;
  EXPECT_EQ(moves(id).front(), "running");
  EXPECT_EQ(moves(id).back(), "done");
  EXPECT_EQ(all.back()["data"]["report"]["status"], "done");
  EXPECT_EQ(run_records(), 0u);

  json listed = get(tasks_path()).body_json()["tasks"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], id);
}

// A task on a repository that names a program for everything git can hand
// to one: what the engine and dot only read (the recent commits, the
// worktree's state and the size of its change) starts none of the programs
// a read alone would; the checkout and the commit the task makes keep
// git's own hooks and filters.
TEST_F(EngineTasks, ATasksReadsRunNoProgramTheRepositoryNames) {
  testing::MarkerRepo marked(repo_, dir_ / "marker-bin");
  start_engine();
  const std::string id = created("add a feature file", "claude");
  marked.take_marks();
  ASSERT_EQ(post("/v0/tasks/" + id + "/run").status, 200);
  wait_until([&] { return task(id)["report"].is_object(); });
  EXPECT_EQ(task(id)["status"], "done") << task(id);
  const Strings marks = marked.take_marks();
  for (const char* read_only : {"fsmonitor", "external-diff", "driver-diff", "textconv", "gpg"}) {
    EXPECT_EQ(std::count(marks.begin(), marks.end(), read_only), 0) << read_only;
  }
}

TEST_F(EngineTasks, BadRequestsAreRefusedAndChangeNothing) {
  start_engine();
  const std::string id = created("add a feature file");
  const std::string other = std::string(22, 'Z');
  testing::GitRepo::init(dir_ / "plain");
  fs::create_directories(dir_ / "not-git");
  ASSERT_TRUE(recent::RecentStore(dir_ / "data/dev.corvandel.terminal/recent-projects.json").record(dir_ / "not-git"));
  const std::string not_git = v0::project_id(fs::canonical(dir_ / "not-git"));

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", tasks_path(), "{", 400, "invalid"},
           {"POST", tasks_path(), "[]", 400, "invalid"},
           {"POST", tasks_path(), R"({"title":"   "})", 400, "invalid"},
           {"POST", tasks_path(), json{{"title", std::string(2001, 'a')}}.dump(), 400, "invalid"},
           {"POST", tasks_path(), R"({"title":"x","dot_id":"hermes"})", 400, "invalid"},
           {"POST", tasks_path(), R"({"title":"x","dot_id":7})", 400, "invalid"},
           {"POST", "/v0/projects/" + other + "/tasks", R"({"title":"x"})", 404, "not_found"},
           {"POST", "/v0/projects/" + not_git + "/tasks", R"({"title":"x"})", 409, "conflict"},
           {"GET", "/v0/projects/" + other + "/tasks", "", 404, "not_found"},
           {"GET", "/v0/tasks/no-such-task", "", 404, "not_found"},
           {"GET", "/v0/tasks/bad%2Fid", "", 404, "not_found"},
           {"POST", "/v0/tasks/no-such-task/run", "", 404, "not_found"},
           {"DELETE", "/v0/tasks/" + id, "", 405, "not_allowed"},
           {"GET", "/v0/projects/" + project_id_ + "/stream?after=abc", "", 400, "invalid"},
           {"POST", "/v0/dots/hermes/sign-in", "", 404, "not_found"},
       }) {
    Answer answer = exchange(port_, c.method, c.path, bearer(token_), c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << answer.body;
    expect_error_shape(answer, c.code, c.path);
  }
  EXPECT_EQ(get(tasks_path()).body_json()["tasks"].size(), 1u);
  EXPECT_EQ(events(0).size(), 1u) << "only the one task's creation";
  EXPECT_EQ(task(id)["status"], "created");
}

TEST_F(EngineTasks, ATaskRunsOnceAndTheEnginesEndInterruptsItWithoutLosingTheFeed) {
  work(kLongWork);
  start_engine();
  const std::string id = created("add a feature file");
  ASSERT_EQ(post("/v0/tasks/" + id + "/run").status, 200);
  Answer again = post("/v0/tasks/" + id + "/run");
  EXPECT_EQ(again.status, 409) << again.body;
  expect_error_shape(again, "conflict", "a second run");
  const pid_t agent = agent_pid();
  const std::uint64_t last = events(0).back()["id"];

  kill_engine();
  // The worker's lease ended with the engine: it stops the agent and
  // records the task itself.
  testing::wait_until_dead(agent);
  wait_until([&] {
    auto line = task_line(id);
    return line && line->result == dot_cli::kInterrupted;
  });

  start_engine();
  EXPECT_EQ(task(id)["status"], "interrupted");
  wait_until([&] { return run_records() == 0; });
  const std::string next = created("another task");
  json after = events(last);
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.back()["id"].get<std::uint64_t>(), last) << "ids go on across restarts";
  EXPECT_EQ(after.back()["data"]["task"]["id"], next);
}

TEST_F(EngineTasks, AWorkerKilledMidTaskLeavesItInterruptedNeverRunning) {
  work(kLongWork);
  start_engine();
  const std::string id = created("add a feature file");
  ASSERT_EQ(post("/v0/tasks/" + id + "/run").status, 200);
  // A worker killed outright cannot end its agent: the test does.
  const pid_t agent = agent_pid();
  struct EndAgent {
    pid_t group;
    ~EndAgent() { ::killpg(group, SIGKILL); }
  } end_agent{agent};
  const json record = json::parse(read_file(corvandel_home_ / "engine/runs" / (id + ".json")));
  ASSERT_EQ(::kill(record["pid"].get<pid_t>(), SIGKILL), 0);
  // The engine records the task, tells the feed, then drops the run.
  wait_until([&] { return run_records() == 0; });
  EXPECT_EQ(task(id)["status"], "interrupted");
  EXPECT_EQ(task(id)["result"], "interrupted, the dot worker was stopped (signal: 9 (SIGKILL))");
  EXPECT_EQ(moves(id).back(), "interrupted");
  EXPECT_EQ(run_records(), 0u);
}


namespace beside_desktop {

using json = nlohmann::json;

// The desktop (the command harness: its setup, control plane and exit
// without a display) and the engine its setup starts, with two git
// projects among the recent ones.
class EngineBesideDesktop : public ::testing::Test {
 protected:
  EngineBesideDesktop() {
    for (const char* name : {"alpha", "beta"}) {
      testing::GitRepo::init(dir_ / name);
      EXPECT_TRUE(recent::RecentStore(dir_ / "XDG_DATA_HOME/dev.corvandel.terminal/recent-projects.json").record(dir_ / name));
    }
    alpha_ = fs::canonical(dir_ / "alpha");
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir_.path(),
                     testing::HarnessOptions{.env = {{"CORVANDEL_API_PORT", std::to_string(port_)},
                                                     {"CORVANDEL_CLI", std::string(CORVANDEL_SIDECAR_BINARY)}}});
    EXPECT_EQ(harness_->result_of("engine_start"), nullptr);
    // The engine writes its token once it serves.
    const fs::path token = home() / "api.token";
    wait_until([&] { return fs::exists(token) && !util::trim(read_file(token)).empty(); });
    token_ = std::string(util::trim(read_file(token)));
  }
  ~EngineBesideDesktop() override {
    if (harness_) {
      EXPECT_EQ(harness_->exit(), 0);
    }
  }

  fs::path home() const { return dir_ / "home"; }
  std::string id_of(const std::string& name) const { return v0::project_id(fs::canonical(dir_ / name)); }
  Answer get(const std::string& path) { return exchange(port_, "GET", path, bearer(token_)); }
  Answer post(const std::string& path, const json& body) { return exchange(port_, "POST", path, bearer(token_), body.dump()); }
  std::unique_ptr<testing::ControlClient> agent() {
    auto client = std::make_unique<testing::ControlClient>(home() / "control.sock");
    EXPECT_EQ(client->hello(testing::control_token(home())), R"({"kind":"ok"})");
    return client;
  }
  // An approval event of the project's feed about the request, once there.
  json approval_event(const std::string& project, const std::string& id, const std::string& state) {
    json found;
    wait_until([&] {
      const json page = get("/v0/projects/" + id_of(project) + "/stream").body_json();
      for (const auto& event : page["events"]) {
        if (event["kind"] == "approval" && event["data"]["approval_id"] == id && event["data"]["state"] == state) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // One tools/call of an agent joined to alpha; the result, or the error.
  json joined_call(const std::string& tool, const json& arguments = json::object()) {
    if (!session_) {
      join_token_ = post("/v0/join-tokens", {{"project_id", id_of("alpha")}}).body_json()["token"];
      Answer opened = mcp({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
      session_ = opened.header("mcp-session-id");
    }
    Answer answer = mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body_json();
  }
  Answer mcp(const json& message) {
    Headers headers = bearer(join_token_);
    if (session_) headers.emplace_back("Mcp-Session-Id", *session_);
    return exchange(port_, "POST", "/v0/mcp", headers, message.dump());
  }
  static json text_of(const json& answer) { return json::parse(answer["result"]["content"][0]["text"].get<std::string>()); }

  testing::TempDir dir_;
  std::uint16_t port_ = testing::free_port();
  fs::path alpha_;
  std::optional<testing::CommandHarness> harness_;
  std::string token_;
  std::string join_token_;
  std::optional<std::string> session_;
};

TEST_F(EngineBesideDesktop, AnApprovalWaitsInTheFeedsAndOnlyTheEnginesOwnTokenDecidesIt) {
  auto requested = std::async(std::launch::async, [&] {
    return agent()->call(1, "request_approval", {{"tool_name", "Bash"}, {"input", {{"command", "make"}}}});
  });
  json added = harness_->event("corvandel://approvals", [](const json& change) { return change["added"].size() == 1; });
  const std::string id = added["added"][0]["id"];
  // It belongs to no chat: every recent project's feed tells of it.
  for (const char* project : {"alpha", "beta"}) {
    EXPECT_EQ(approval_event(project, id, "waiting")["data"]["tool_name"], "Bash");
  }
  json pending = get("/v0/approvals?status=pending").body_json();
  ASSERT_EQ(pending["approvals"].size(), 1u) << pending;
  EXPECT_EQ(pending["approvals"][0]["id"], id);

  // Neither an agent joined to a project, nor one on the control socket
  // without the engine's token, decides it.
  json refused = joined_call("approve_permission", {{"request_id", id}, {"decision", "allow"}});
  EXPECT_EQ(refused["result"]["isError"], true) << refused;
  EXPECT_EQ(agent()->call(2, "engine_decide_approval", {{"engine_token", "cvjt_guessed"}, {"request_id", id}, {"decision", "allow"}})["error"]["code"],
            "denied");
  for (const json& body : {json{{"decision", "maybe"}}, json{{"decision", "allow"}, {"reason", "why not"}}, json::array()}) {
    Answer bad = post("/v0/approvals/" + id, body);
    EXPECT_EQ(bad.status, 400) << body << ": " << bad.body;
    expect_error_shape(bad, "invalid", body.dump());
  }
  EXPECT_EQ(get("/v0/approvals?status=done").status, 400);
  EXPECT_EQ(requested.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  Answer decided = post("/v0/approvals/" + id, {{"decision", "deny"}, {"reason", "not now"}});
  EXPECT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(requested.get()["result"], (json{{"decision", "deny"}, {"reason", "not now"}, {"request_id", id}}));
  EXPECT_EQ(harness_->event("corvandel://approvals"), (json{{"added", json::array()}, {"removed", {id}}}));
  approval_event("alpha", id, "decided");
  Answer again = post("/v0/approvals/" + id, {{"decision", "allow"}});
  EXPECT_EQ(again.status, 404) << again.body;
  expect_error_shape(again, "not_found", "a decided approval");
}

TEST_F(EngineBesideDesktop, AJoinedAgentHasTheSameToolsKeptToItsProject) {
  Answer listed = mcp({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}});
  EXPECT_EQ(listed.status, 401) << "a join token is needed first";
  json projects = joined_call("list_projects");
  json tools = mcp({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}).body_json()["result"]["tools"];
  ASSERT_EQ(tools.size(), control::protocol::kMethodCount);
  EXPECT_TRUE(tools[7]["inputSchema"]["properties"].contains("cursor")) << tools[7];
  EXPECT_TRUE(tools[8]["description"].get<std::string>().starts_with("Always refused")) << tools[8];

  json shown = text_of(projects)["projects"];
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0]["path"], alpha_.string());

  const std::string ours = post("/v0/projects/" + id_of("alpha") + "/tasks", {{"title", "ours"}}).body_json()["id"];
  const std::string theirs = post("/v0/projects/" + id_of("beta") + "/tasks", {{"title", "theirs"}}).body_json()["id"];
  EXPECT_EQ(text_of(joined_call("task_status", {{"task_id", ours}}))["status"], "created");
  json other = joined_call("task_status", {{"task_id", theirs}});
  EXPECT_EQ(other["result"]["isError"], true);
  EXPECT_EQ(other["result"]["content"][0]["text"], "no dot task " + theirs);

  json memory = joined_call("memory_read");
  EXPECT_EQ(text_of(memory)["project"], alpha_.string()) << memory;
  json elsewhere = joined_call("memory_read", {{"project", (dir_ / "beta").string()}});
  EXPECT_EQ(elsewhere["result"]["isError"], true) << elsewhere;
  json hidden = joined_call("engine_decide_approval", {{"request_id", "x"}, {"decision", "allow"}});
  EXPECT_EQ(hidden["error"]["message"], "Unknown tool engine_decide_approval") << hidden;
}

}  // namespace beside_desktop

}  // namespace
}  // namespace corvandel::dot_e2e
