// The stores under a whole desktop process (the command harness) when
// their files are damaged, their folder is read-only or its disk full, and
// when several processes write one home at once. Read-only and full homes
// are made in a mount namespace of the harness's own (unshare), so the
// test needs no privilege and the machine's folders stay as they are.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/project_id.h"
#include "core/work/workflows/workflows.h"
#include "tests/e2e/sidecar_engine.h"
#include "tests/support/command_harness.h"
#include "tests/support/full_disk.h"
#include "tests/support/git_fixture.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::HarnessOptions;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;
using nlohmann::json;

class StoresHarness : public corvandel::testing::CommandHarness {
 public:
  StoresHarness(const fs::path& dir, HarnessOptions options = {})
      : CommandHarness(CORVANDEL_HARNESS_BINARY, dir, std::move(options)) {}
  StoresHarness(const fs::path& binary, const fs::path& dir, HarnessOptions options)
      : CommandHarness(binary, dir, std::move(options)) {}
};

json task(const std::string& name) {
  return {{"name", name}, {"agent", "claude"}, {"instructions", "Tidy the README."}, {"files", json::array()},
          {"skills", json::array()}};
}

// The files beside `file` that a set-aside made of it.
std::vector<fs::path> set_aside_copies(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A script that runs `program` in a mount namespace of its own after
// `prepare` (shell, run as that namespace's root) changed the home there;
// none when this machine gives no such namespace. Every step execs the
// next: the program keeps the script's process id.
std::optional<fs::path> namespaced_program(const fs::path& dir, const fs::path& program, const std::string& prepare) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path script = dir / ("namespaced-" + program.filename().string());
  write_script(script, "exec unshare -rm sh -c '" + prepare + " && exec \"$0\" \"$@\"' '" + program.string() +
                           "' \"$@\"\n");
  return script;
}

std::optional<fs::path> namespaced_harness(const fs::path& dir, const std::string& prepare) {
  return namespaced_program(dir, CORVANDEL_HARNESS_BINARY, prepare);
}

// Every store the window opens at start holds garbage: each is kept byte
// for byte under another name, the log names it, and the window opens
// with new stores that work.
TEST(StoresProcess, DamagedStoresAreSetAsideKeptAndTheWindowOpensWithNewOnes) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  const fs::path home = dir / "home";
  const fs::path data = dir / "XDG_DATA_HOME/dev.corvandel.terminal";
  const std::vector<fs::path> damaged = {home / "tasks/tasks.sqlite3", home / "remote-hosts.sqlite3",
                                         data / "runner-usage.sqlite3", data / "usage-analytics/usage.db",
                                         data / "recent-projects.json"};
  for (const fs::path& file : damaged) write_file(file, "not a store: " + file.filename().string(), 0600);
  const fs::path log = temp / "stderr";
  {
    StoresHarness harness(dir, {.stderr_file = log});
    ASSERT_TRUE(harness.started());
    const json saved = harness.result_of("save_task", {{"config", task("Tidy")}});
    EXPECT_EQ(harness.result_of("list_tasks").size(), 1u);
    EXPECT_EQ(saved["config"]["name"], "Tidy");
    EXPECT_EQ(harness.result_of("remote_hosts"), json::array());
    EXPECT_EQ(harness.call("usage_analytics_list")["ok"], true);
    EXPECT_EQ(harness.exit(), 0);
  }
  const std::string said = read_file(log);
  for (const fs::path& file : damaged) {
    const std::vector<fs::path> copies = set_aside_copies(file);
    ASSERT_EQ(copies.size(), 1u) << file;
    EXPECT_EQ(read_file(copies[0]), "not a store: " + file.filename().string());
    EXPECT_NE(said.find(file.string() + " could not be read ("), std::string::npos) << file << "\n" << said;
    EXPECT_NE(said.find("set aside as " + copies[0].string()), std::string::npos) << file << "\n" << said;
  }
  EXPECT_EQ(said.find("Failed to setup app"), std::string::npos) << said;
}

// A task store whose header is whole but whose pages are not: SQLite
// opens it without a word, so the check at open finds the damage; the
// store is kept under another name, the log says so, and tasks start again.
TEST(StoresProcess, ATaskStoreDamagedInsideItsPagesIsSetAsideAndTasksStartAgain) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  const fs::path file = dir / "home/tasks/tasks.sqlite3";
  {
    auto store = corvandel::workflows::WorkflowStore::open(file.parent_path()).value();
    corvandel::workflows::TaskConfig config{.name = "Tidy", .instructions = std::string(4000, 'i')};
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.save(temp / "project", std::nullopt, std::nullopt, config));
  }
  // The last pages hold the tasks' revisions, which opening the store
  // never reads.
  std::string bytes = read_file(file);
  ASSERT_GT(bytes.size(), 2 * 65536u);
  bytes.replace(bytes.size() - 65536, 65536, std::string(65536, 'x'));
  write_file(file, bytes, 0600);
  const fs::path log = temp / "stderr";
  {
    StoresHarness harness(dir, {.stderr_file = log});
    ASSERT_TRUE(harness.started());
    EXPECT_EQ(harness.result_of("list_tasks"), json::array());
    EXPECT_EQ(harness.result_of("save_task", {{"config", task("Tidy")}})["config"]["name"], "Tidy");
    EXPECT_EQ(harness.exit(), 0);
  }
  const std::vector<fs::path> copies = set_aside_copies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), bytes);
  const std::string said = read_file(log);
  EXPECT_NE(said.find(file.string() + " could not be read (database disk image is malformed"), std::string::npos)
      << said;
  EXPECT_NE(said.find("set aside as " + copies[0].string()), std::string::npos) << said;
}

// dot keeps its damaged database (it repairs from its backups when it has
// any): the chat history says which file and why, and offers no retry that
// cannot help.
TEST(StoresProcess, DotsDamagedDatabaseIsNamedWithItsCauseAndNoRetryIsOffered) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  const fs::path database = dir / "home/dot.sqlite3";
  write_file(database, std::string(8192, 'x'), 0600);
  StoresHarness harness(dir);
  ASSERT_TRUE(harness.started());
  const std::string error = harness.error_of("dot_chat_log");
  EXPECT_NE(error.find(database.string()), std::string::npos) << error;
  EXPECT_NE(error.find("file is not a database"), std::string::npos) << error;
  EXPECT_EQ(error.find("Try again"), std::string::npos) << error;
  EXPECT_EQ(error.find("try again"), std::string::npos) << error;
  EXPECT_EQ(read_file(database), std::string(8192, 'x'));
  EXPECT_EQ(harness.exit(), 0);
}

// A read-only Corvandel home: the window opens; tasks and automations are
// unavailable and say which file and why.
TEST(StoresProcess, AReadOnlyHomeLeavesTasksUnavailableSayingWhyAndTheWindowOpens) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  const fs::path home = dir / "home";
  ASSERT_TRUE(corvandel::workflows::WorkflowStore::open(home / "tasks"));
  const auto script = namespaced_harness(
      dir, "mount --bind " + home.string() + " " + home.string() + " && mount -o remount,bind,ro " + home.string());
  if (!script) GTEST_SKIP() << "this machine gives no mount namespace to make a read-only home in";
  const fs::path log = temp / "stderr";
  StoresHarness harness(*script, dir, {.stderr_file = log});
  ASSERT_TRUE(harness.started());
  const std::string unavailable =
      "Task storage unavailable (" + (home / "tasks/tasks.sqlite3").string() + "): Read-only file system";
  EXPECT_EQ(harness.error_of("list_tasks"), unavailable);
  EXPECT_EQ(harness.error_of("save_task", {{"config", task("Tidy")}}), unavailable);
  EXPECT_EQ(harness.call("preview_token")["ok"], true) << "the window works on";
  EXPECT_EQ(harness.exit(), 0);
  const std::string said = read_file(log);
  EXPECT_NE(said.find(unavailable), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to setup app"), std::string::npos) << said;
}

// A Corvandel home on a full disk: the control socket's failure and the
// engine's name the file they could not write.
TEST(StoresProcess, OnAFullDiskTheControlSocketAndTheEngineNameTheFileTheyCouldNotWrite) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const auto script = namespaced_harness(dir, "mount -t tmpfs -o size=64k,mode=0700 tmpfs " + home.string() +
                                                  " && { dd if=/dev/zero of=" + home.string() +
                                                  "/fill bs=4096 2>/dev/null; true; }");
  if (!script) GTEST_SKIP() << "this machine gives no mount namespace to make a full disk in";
  const fs::path log = temp / "stderr";
  {
    const std::string port = std::to_string(corvandel::testing::free_port());
    StoresHarness harness(*script, dir,
                          {.env = {{"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}, {"CORVANDEL_API_PORT", port}},
                           .stderr_file = log});
    ASSERT_TRUE(harness.started());
    const std::string error = harness.error_of("list_tasks");
    EXPECT_TRUE(error.starts_with("Task storage unavailable (" + (home / "tasks/tasks.sqlite3").string() + "): "))
        << error;
    const std::string engine = harness.error_of("engine_start");
    EXPECT_TRUE(engine.starts_with("Corvandel could not start on this computer: corvandel api: cannot write " +
                                   (home / "api.token").string() + ": "))
        << engine;
    EXPECT_TRUE(engine.ends_with(": No space left on device")) << engine;
    EXPECT_EQ(harness.exit(), 0);
  }
  const std::string said = read_file(log);
  EXPECT_NE(said.find("corvandel control socket unavailable: could not write " + (home / "control.token").string() +
                      ": No space left on device"),
            std::string::npos)
      << said;
}

// The engine on a home whose disk fills while it serves: a task listing
// needs no room and answers the tasks recorded before.
TEST(StoresProcess, OnAFullDiskTheEngineStillListsAProjectsTasks) {
  TempDir temp;
  const fs::path home = temp / "home";
  const fs::path project = temp / "projects/alpha";
  fs::create_directories(home);
  corvandel::testing::GitRepo::init(project);
  ASSERT_TRUE(corvandel::recent::RecentStore(temp / "data/dev.corvandel.terminal/recent-projects.json")
                  .record(fs::canonical(project)));
  const auto script = namespaced_program(temp.path(), CORVANDEL_SIDECAR_BINARY,
                                         "mount -t tmpfs -o size=4m,mode=0700 tmpfs " + home.string());
  if (!script) GTEST_SKIP() << "this machine gives no mount namespace to make a full disk in";
  const std::uint16_t port = corvandel::testing::free_port();
  fs::create_directories(temp / "user");
  corvandel::util::Command command(script->string());
  command.arg("api")
      .env("CORVANDEL_HOME", home.string())
      .env("HOME", (temp / "user").string())
      .env("XDG_DATA_HOME", (temp / "data").string())
      .env("CORVANDEL_API_PORT", std::to_string(port))
      .stdin_mode(corvandel::util::Stdio::Null)
      .stdout_mode(corvandel::util::Stdio::Null)
      .stderr_mode(corvandel::util::Stdio::Null);
  auto engine = corvandel::util::spawn(command);
  ASSERT_TRUE(engine) << engine.error().full_message();
  // The engine's home is in its own namespace: seen through its root.
  const fs::path seen = fs::path("/proc") / std::to_string(engine->id()) / "root" / home.relative_path();
  corvandel::testing::wait_until([&] {
    auto status = engine->try_wait();
    return fs::exists(seen / "api.token") || !status || status->has_value();
  });
  ASSERT_TRUE(fs::exists(seen / "api.token"));
  const std::string token(corvandel::util::trim(read_file(seen / "api.token")));
  const std::string tasks = "/v0/projects/" + corvandel::v0::project_id(fs::canonical(project)) + "/tasks";
  const auto bearer = corvandel::testing::sidecar_e2e::bearer(token);
  const auto created = corvandel::testing::sidecar_e2e::exchange(port, "POST", tasks, bearer, R"({"title":"Tidy"})");
  EXPECT_EQ(created.status, 201) << created.body;

  ASSERT_TRUE(corvandel::testing::fill_up(seen));
  const auto listed = corvandel::testing::sidecar_e2e::exchange(port, "GET", tasks, bearer);
  EXPECT_EQ(listed.status, 200) << listed.body;
  const json body = listed.body.empty() ? json() : json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(body.contains("tasks")) << listed.body;
  ASSERT_EQ(body["tasks"].size(), 1u) << listed.body;
  EXPECT_EQ(body["tasks"][0]["title"], "Tidy");
  (void)engine->kill();
  (void)engine->wait();
}

// What the window writes for the user is theirs alone: in the Corvandel
// home and the data and state folders, no file or folder is open to
// others (0600 files, 0700 folders).
TEST(StoresProcess, WhatTheWindowWritesIsTheUsersAlone) {
  TempDir temp;
  const fs::path dir = temp / "harness";
  {
    StoresHarness harness(dir);
    ASSERT_TRUE(harness.started());
    EXPECT_EQ(harness.result_of("save_task", {{"config", task("Tidy")}})["config"]["name"], "Tidy");
    EXPECT_EQ(harness.result_of("remote_hosts"), json::array());
    EXPECT_EQ(harness.call("usage_analytics_list")["ok"], true);
    EXPECT_EQ(harness.exit(), 0);
  }
  std::vector<std::string> open_to_others;
  for (const fs::path& top : {dir / "home", dir / "XDG_DATA_HOME/dev.corvandel.terminal",
                              dir / "XDG_STATE_HOME/dev.corvandel.terminal"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    std::vector<fs::path> found{top};
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_symlink()) found.push_back(entry.path());
    }
    for (const fs::path& path : found) {
      if ((corvandel::testing::mode_of(path) & 077) != 0) open_to_others.push_back(path.string());
    }
  }
  EXPECT_EQ(open_to_others, std::vector<std::string>());
}

// Four windows on one home save tasks as fast as they are answered: every
// save is acknowledged, none refused, and every acknowledged one is there.
TEST(StoresProcess, SeveralWindowsSavingTasksOnOneHomeLoseAndRefuseNothing) {
  constexpr int kWindows = 4;
  constexpr int kSaves = 150;
  TempDir temp;
  const fs::path home = temp / "home";
  std::vector<std::unique_ptr<StoresHarness>> windows;
  for (int w = 0; w < kWindows; ++w) {
    windows.push_back(std::make_unique<StoresHarness>(
        temp / ("window-" + std::to_string(w)),
        HarnessOptions{.project = temp / ("project-" + std::to_string(w)), .home = home}));
    ASSERT_TRUE(windows.back()->started());
  }
  // Every window gets all its saves at once, as a busy page sends them: its
  // own threads contend too.
  std::vector<std::vector<int>> sent(kWindows);
  for (int i = 0; i < kSaves; ++i) {
    for (int w = 0; w < kWindows; ++w) {
      sent[w].push_back(windows[w]->send("save_task", {{"config", task("task " + std::to_string(i))}}));
    }
  }
  std::vector<std::vector<std::string>> saved(kWindows);
  std::vector<std::vector<std::string>> refused(kWindows);
  for (int w = 0; w < kWindows; ++w) {
    for (int id : sent[w]) {
      const json answer = windows[w]->answer(id);
      if (answer.value("ok", false)) {
        saved[w].push_back(answer["result"]["taskId"].get<std::string>());
      } else {
        refused[w].push_back(answer.dump());
      }
    }
  }
  for (int w = 0; w < kWindows; ++w) {
    EXPECT_EQ(refused[w], std::vector<std::string>()) << "window " << w;
    EXPECT_EQ(windows[w]->exit(), 0);
  }
  auto store = corvandel::workflows::WorkflowStore::open(home / "tasks");
  ASSERT_TRUE(store) << store.error().full_message();
  for (int w = 0; w < kWindows; ++w) {
    const auto revisions = store->list(fs::canonical(temp / ("project-" + std::to_string(w)))).value();
    std::vector<std::string> listed;
    for (const auto& revision : revisions) listed.push_back(revision.task_id);
    std::sort(listed.begin(), listed.end());
    std::sort(saved[w].begin(), saved[w].end());
    EXPECT_EQ(listed, saved[w]) << "window " << w;
  }
}

}  // namespace

// Four windows on one home change its settings at the same moments, round
// after round: each window its own model routing key in config.toml, two of
// them one spend cap each, and each the quality gate of a folder of its own
// (recorded as confirmed in the home). Every key ends with the value its
// window was last answered for.
TEST(StoresProcess, SeveralWindowsChangingSettingsAtOnceKeepEveryAcknowledgedValue) {
  constexpr int kWindows = 4;
  constexpr int kRounds = 15;
  const std::string keys[kWindows] = {"routing.claude.cheap", "routing.codex.cheap", "routing.copilot.cheap",
                                      "routing.claude.strong"};
  const std::string caps[2] = {"session", "day"};
  TempDir temp;
  const fs::path home = temp / "home";
  std::vector<std::unique_ptr<StoresHarness>> windows;
  for (int w = 0; w < kWindows; ++w) {
    windows.push_back(std::make_unique<StoresHarness>(temp / ("window-" + std::to_string(w)),
                                                      HarnessOptions{.home = home}));
    ASSERT_TRUE(windows.back()->started());
  }
  const auto model = [](int w, int round) { return "model-" + std::to_string(w) + "-" + std::to_string(round); };
  const auto cap = [](int w, int round) { return 10.0 * (w + 1) + round; };
  // What the windows read once every change of the round was answered.
  const auto values_after = [&](int round) {
    const json routing = windows[round % kWindows]->result_of("model_routing_get");
    json values = json::object();
    for (const json& row : routing["keys"]) values[row["key"].get<std::string>()] = row["value"];
    const json stored = windows[round % kWindows]->result_of("cost_cap_get");
    values["session"] = stored["sessionCapUsd"];
    values["day"] = stored["dayCapUsd"];
    return values;
  };
  std::vector<fs::path> gated;
  for (int w = 0; w < kWindows; ++w) {
    gated.push_back(temp / ("gated-" + std::to_string(w)));
    fs::create_directories(gated.back());
  }
  const auto confirmed_gates = [&] {
    const json record = json::parse(read_file(home / "gate-confirmed.json"));
    return std::count_if(gated.begin(), gated.end(),
                         [&](const fs::path& folder) { return record.contains(fs::canonical(folder).string()); });
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<StoresHarness*, int>> sent;
    for (int w = 0; w < kWindows; ++w) {
      StoresHarness* window = windows[w].get();
      sent.emplace_back(window, window->send("model_routing_set", {{"values", {{keys[w], model(w, round)}}}}));
      if (w < 2) sent.emplace_back(window, window->send("cost_cap_set", {{caps[w], cap(w, round)}}));
      sent.emplace_back(window, window->send("gate_set_command", {{"workdir", gated[w].string()},
                                                                  {"command", "make test-" + std::to_string(round)}}));
    }
    for (const auto& [window, id] : sent) ASSERT_TRUE(window->answer(id).value("ok", false)) << window->last_line();
    const json values = values_after(round);
    for (int w = 0; w < kWindows; ++w) ASSERT_EQ(values[keys[w]], model(w, round)) << "round " << round;
    for (int w = 0; w < 2; ++w) ASSERT_EQ(values[caps[w]], cap(w, round)) << "round " << round;
    ASSERT_EQ(confirmed_gates(), kWindows) << "round " << round;
  }
  for (int w = 0; w < kWindows; ++w) EXPECT_EQ(windows[w]->exit(), 0);
}

// Four windows on one home and one user add MCP servers for Claude at the
// same moments, each its own; a window told that the file changed under
// its review reviews again, as the page asks. Every addition answered ok
// is in ~/.claude.json at the end.
TEST(StoresProcess, SeveralWindowsAddingMcpServersAtOnceKeepEveryAcknowledgedOne) {
  constexpr int kWindows = 4;
  constexpr int kServers = 8;
  constexpr int kAttempts = 50;
  TempDir temp;
  const fs::path home = temp / "home";
  const fs::path user = temp / "user";
  fs::create_directories(user);
  std::vector<std::unique_ptr<StoresHarness>> windows;
  for (int w = 0; w < kWindows; ++w) {
    windows.push_back(std::make_unique<StoresHarness>(temp / ("window-" + std::to_string(w)),
                                                      HarnessOptions{.home = home, .env = {{"HOME", user.string()}}}));
    ASSERT_TRUE(windows.back()->started());
  }
  const auto server = [](int w, int n) {
    return json{{"name", "s" + std::to_string(w) + "-" + std::to_string(n)},
                {"transport", "stdio"},
                {"command", "python3"},
                {"args", json::array()},
                {"env", json::object()},
                {"targets", {"claude"}}};
  };
  std::vector<std::string> acknowledged;
  for (int n = 0; n < kServers; ++n) {
    std::vector<int> pending(kWindows);
    for (int w = 0; w < kWindows; ++w) pending[w] = w;
    for (int attempt = 0; attempt < kAttempts && !pending.empty(); ++attempt) {
      std::vector<int> plans;
      for (int w : pending) plans.push_back(windows[w]->send("mcp_plan", {{"server", server(w, n)}}));
      std::vector<int> applies;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const int w = pending[i];
        const json planned = windows[w]->answer(plans[i]);
        ASSERT_TRUE(planned.value("ok", false)) << planned.dump();
        applies.push_back(windows[w]->send("mcp_apply", {{"server", server(w, n)}, {"plan", planned["result"]}}));
      }
      std::vector<int> again;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const int w = pending[i];
        const json applied = windows[w]->answer(applies[i]);
        ASSERT_TRUE(applied.value("ok", false)) << applied.dump();
        const json& outcome = applied["result"].at(0);
        if (outcome["ok"] == true) {
          acknowledged.push_back(server(w, n)["name"]);
        } else {
          EXPECT_EQ(outcome["error"], "Configuration changed on disk. Refresh and review your edits again");
          again.push_back(w);
        }
      }
      pending = std::move(again);
    }
    EXPECT_EQ(pending, std::vector<int>()) << "round " << n;
  }
  const json servers = json::parse(read_file(user / ".claude.json"))["mcpServers"];
  std::vector<std::string> kept;
  for (const auto& [name, entry] : servers.items()) kept.push_back(name);
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(kept, acknowledged);
  for (int w = 0; w < kWindows; ++w) EXPECT_EQ(windows[w]->exit(), 0);
}
