// The remote connection commands through the command harness, a whole
// process with a private HOME, Corvandel home and temporary folder, and a
// fake `ssh` first on PATH (tests/fixtures/remote/fake_ssh.py) that logs
// each run and answers as its mode file says. Nothing leaves this machine:
// the hosts are only text for the fake.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/terminal/daemon/client.h"
#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// The first letter tells the ids apart in a failure message: `a` for a connection, `b` for
// requests and `c` for a session.
constexpr const char* kHostId = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kRequestId = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kOtherRequestId = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kSession = "c0000000-0000-4000-8000-000000000001";

// These five fields are exactly the ones the command accepts, so tests make a bad host by adding,
// removing or changing one. The order here does not matter, because the json type sorts its keys.
json saved_host() {
  return {{"id", kHostId}, {"label", "Build box"}, {"sshHost", "dev@10.1.2.3"}, {"binary", "corvandel"},
          {"workspace", "/srv/app"}};
}

json stop_request(const std::string& request_id) {
  return {{"hostId", kHostId}, {"requestId", request_id}, {"operation", {{"kind", "stop"}, {"sessionId", kSession}}}};
}

class RemoteHostCommands : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path state = dir.path() / "state";
  fs::path tmp = dir.path() / "tmp";
  fs::path store = dir.path() / "home" / "remote-hosts.sqlite3";
  // Members are initialised in the order they are declared, so this one exists to run prepare()
  // after the paths are set and before the harness starts with them in its environment. Moving it
  // below `harness` would start the process before the fake ssh is in place.
  bool prepared = prepare();
  // The order of PATH matters: `bin` comes first so that the fake wins over a real ssh in
  // /usr/bin. TMPDIR is private so that TearDown can tell which files a test left behind.
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"PATH", bin.string() + ":" + desktop_folder() + ":/usr/bin:/bin"},
                                                      {"TMPDIR", tmp.string()},
                                                      {"SHELL", "/bin/sh"},
                                                      {"FAKE_SSH_DIR", state.string()}}}};

  // Returns a value only so that a member initialiser can call it. The mode starts as `reply`; a
  // test that needs another answer rewrites the file.
  bool prepare() {
    fs::create_directories(bin);
    fs::copy_file(CORVANDEL_FAKE_SSH, bin / "ssh");
    fs::create_directories(state);
    fs::create_directories(tmp);
    write_file(state / "mode", "reply");
    return true;
  }

  // The remote helper finds the terminal daemon's program on PATH.
  static std::string desktop_folder() { return fs::path(CORVANDEL_DESKTOP_BINARY).parent_path().string(); }

  // The daemon is ended before the temporary folder is looked at, so nothing it still held is
  // counted. ADD_FAILURE does not stop the loop, so each leftover gets its own message.
  void TearDown() override {
    stop_daemon();
    for (const auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  // A helper run on this machine leaves the daemon it started running, as
  // terminal tabs do; the test ends it.
  void stop_daemon() {
    auto paths = corvandel::daemon::DaemonPaths::in_dir(dir.path() / "home" / "daemon");
    // No pid file means that the test started no daemon, and there is nothing to end.
    if (!fs::exists(paths.pid)) return;
    // The pid is read before the shutdown request, while the file is known to exist, since the
    // wait at the end needs it.
    int pid = std::stoi(read_file(paths.pid));
    // If the connection fails there is nobody to ask, but the wait below still makes sure that the
    // process is gone before the folder is removed.
    if (auto client = corvandel::daemon::Client::connect(paths)) {
      EXPECT_TRUE(client->expect_ok(corvandel::daemon::protocol::Request::Shutdown{}));
    }
    corvandel::testing::wait_until_dead(pid);
  }

  // Counts one run for each line of the fake's log. If ssh never ran there is no log, the stream
  // fails to open and the result is 0, which is what the tests for refused commands compare with.
  std::size_t ssh_runs() {
    std::ifstream log(state / "log");
    std::size_t runs = 0;
    for (std::string line; std::getline(log, line);) ++runs;
    return runs;
  }
};

TEST_F(RemoteHostCommands, ConnectionsAreSavedListedAndTheirArgumentsReadStrictly) {
  EXPECT_EQ(harness.result_of("remote_hosts"), json::array());
  EXPECT_EQ(harness.result_of("save_remote_host", {{"host", saved_host()}}), nullptr);
  EXPECT_EQ(harness.result_of("remote_hosts"), json::array({saved_host()}));
  // Comparing parsed values ignores the order of fields, so the raw line is searched as well to
  // fix it. last_line() belongs to the latest call, so no other command may come in between.
  EXPECT_NE(harness.last_line().find(R"("result":[{"id":"a0000000-0000-4000-8000-000000000001","label":"Build box",)"
                                     R"("sshHost":"dev@10.1.2.3","binary":"corvandel","workspace":"/srv/app"}])"),
            std::string::npos)
      << harness.last_line();

  json extra = saved_host();
  extra["port"] = 22;
  json missing = saved_host();
  missing.erase("workspace");
  EXPECT_EQ(harness.error_of("save_remote_host", {{"host", extra}}),
            "invalid args `host` for command `save_remote_host`: unknown field `port`, expected one of `id`, "
            "`label`, `sshHost`, `binary`, `workspace`");
  EXPECT_EQ(harness.error_of("save_remote_host", {{"host", missing}}),
            "invalid args `host` for command `save_remote_host`: missing field `workspace`");
  // The host gets an id of its own so that a wrongly accepted save would add a second entry, which
  // the size check at the end would show. The leading space must be refused, not trimmed away.
  json spaced = saved_host();
  spaced["id"] = "a0000000-0000-4000-8000-000000000002";
  spaced["sshHost"] = " dev@10.1.2.4";
  EXPECT_EQ(harness.error_of("save_remote_host", {{"host", spaced}}),
            "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets");
  EXPECT_EQ(harness.result_of("remote_hosts").size(), 1u);
}

TEST_F(RemoteHostCommands, AnUnconfirmedRequestIsListedBlocksOtherMutationsAndIsResolvedByHand) {
  ASSERT_EQ(harness.result_of("save_remote_host", {{"host", saved_host()}}), nullptr);
  // The request is well formed but names a connection that was never saved. It has to fail before
  // ssh runs and without leaving a pending entry, which would block the real connection's requests
  // or show up in the list.
  json unknown = stop_request(kRequestId);
  unknown["hostId"] = "a0000000-0000-4000-8000-0000000000ff";
  EXPECT_EQ(harness.error_of("remote_request", unknown), "Remote connection was removed");
  EXPECT_EQ(ssh_runs(), 0u);
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array());

  // Changing the file changes how the fake answers from its next run on, without a restart of the
  // harness.
  write_file(state / "mode", "uncertain");
  // An uncertain outcome is an answer and not a command error: the call succeeds, with result and
  // error both null and the flag set.
  EXPECT_EQ(harness.result_of("remote_request", stop_request(kRequestId)),
            (json{{"id", kRequestId}, {"result", nullptr}, {"error", nullptr}, {"uncertain", true}}));
  EXPECT_NE(harness.last_line().find(R"("result":{"id":"b0000000-0000-4000-8000-000000000001","result":null,)"
                                     R"("error":null,"uncertain":true})"),
            std::string::npos)
      << harness.last_line();
  const json pending = json::array({{{"hostId", kHostId}, {"requestId", kRequestId}, {"action", "stop"}}});
  EXPECT_EQ(harness.result_of("remote_pending_requests"), pending);

  // A new id with another stop is a second mutation on the same connection, so it is held back
  // until the first is settled.
  EXPECT_EQ(harness.error_of("remote_request", stop_request(kOtherRequestId)),
            "Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  // Here the id is the pending one but the operation differs. An id stays tied to the action it
  // was first used for, so it cannot be reused to send something else.
  json changed = stop_request(kRequestId);
  changed["operation"] = {{"kind", "resize"}, {"sessionId", kSession}, {"cols", 80}, {"rows", 24}};
  EXPECT_EQ(harness.error_of("remote_request", changed),
            "Pending request identity belongs to a different remote action");
  EXPECT_EQ(harness.error_of("remove_remote_host", {{"hostId", kHostId}}),
            "Resolve this connection’s unconfirmed requests before removing it");
  // Still the one uncertain run: the three refusals above were decided without reaching ssh.
  EXPECT_EQ(ssh_runs(), 1u);

  write_file(state / "mode", "reply");
  // A `list` changes nothing on the remote side, so it passes while the stop is pending, even with
  // the id that was refused above. Its success must not clear the pending entry either, as the
  // next check shows.
  json list = stop_request(kOtherRequestId);
  list["operation"] = {{"kind", "list"}};
  EXPECT_EQ(harness.result_of("remote_request", list)["result"], (json{{"ok", true}}));
  EXPECT_EQ(harness.result_of("remote_pending_requests"), pending);

  EXPECT_EQ(harness.result_of("resolve_remote_request", {{"hostId", kHostId}, {"requestId", kRequestId}}), nullptr);
  // The second call repeats the first on purpose: resolving a request that is already resolved
  // succeeds and changes nothing.
  EXPECT_EQ(harness.result_of("resolve_remote_request", {{"hostId", kHostId}, {"requestId", kRequestId}}), nullptr);
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array());
  EXPECT_EQ(harness.result_of("remove_remote_host", {{"hostId", kHostId}}), nullptr);
  EXPECT_EQ(harness.result_of("remote_hosts"), json::array());
  EXPECT_FALSE(harness.error_of("remove_remote_host", {{"hostId", "not-a-uuid"}}).empty());
  // The two runs are the uncertain stop and the list. Resolving the request and removing the
  // connection add none.
  EXPECT_EQ(ssh_runs(), 2u);
}

TEST_F(RemoteHostCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
  json unknown_kind = stop_request(kRequestId);
  unknown_kind["operation"] = {{"kind", "reboot"}};
  EXPECT_TRUE(harness.error_of("remote_request", unknown_kind)
                  .starts_with("invalid args `operation` for command `remote_request`: "));
  // The operation is missing as well, but the error names `requestId`, so the arguments are read
  // in that order and the first one missing is reported.
  EXPECT_EQ(harness.error_of("remote_request", {{"hostId", kHostId}}),
            "invalid args `requestId` for command `remote_request`: missing required key");
  EXPECT_EQ(ssh_runs(), 0u);
}

TEST_F(RemoteHostCommands, AClosedWindowTouchesNeitherTheStoreNorSsh) {
  ASSERT_EQ(harness.call("close_window_confirmed")["ok"], true);
  // The arguments are valid throughout, so the closed window is the only reason to refuse. The
  // save matters most: had it gone through, it would have created the store file that is checked
  // for below.
  const std::vector<std::pair<std::string, json>> calls = {
      {"remote_hosts", json::object()},
      {"save_remote_host", {{"host", saved_host()}}},
      {"remove_remote_host", {{"hostId", kHostId}}},
      {"remote_request", stop_request(kRequestId)},
      {"remote_pending_requests", json::object()},
      {"resolve_remote_request", {{"hostId", kHostId}, {"requestId", kRequestId}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(harness.error_of(command, args), "Unknown or closed project window") << command;
  }
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(ssh_runs(), 0u);
}

TEST_F(RemoteHostCommands, RequestsReachTheRemoteHelperAndItsTerminalDaemonEndToEnd) {
  // In this mode the fake runs the helper on this machine, so the host needs the path of a real
  // program and a folder that exists, in place of the made-up values of saved_host().
  write_file(state / "mode", "local");
  const fs::path workspace = dir.path() / "remote-project";
  fs::create_directories(workspace);
  json host = saved_host();
  host["binary"] = CORVANDEL_SIDECAR_BINARY;
  // The trailing slash checks that a workspace written this way still works for the whole
  // exchange.
  host["workspace"] = workspace.string() + "/";
  ASSERT_EQ(harness.result_of("save_remote_host", {{"host", host}}), nullptr);
  // Sends one operation and returns its result after checking that it is certain and free of
  // errors. A failed check is recorded but does not stop the test, so the result may then be null.
  // Each new operation needs an id of its own.
  auto ask = [&](const std::string& request_id, const json& operation) {
    json reply = harness.result_of("remote_request",
                                   {{"hostId", kHostId}, {"requestId", request_id}, {"operation", operation}});
    EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
    EXPECT_EQ(reply["uncertain"], false) << reply.dump();
    return reply["result"];
  };

  const std::string create_id = "d0000000-0000-4000-8000-000000000001";
  const json session = ask(create_id, {{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 80}, {"rows", 24}})
                           .value("session", json::object());
  // The empty defaults turn a reply without a session into an empty id, which the ASSERT below
  // reports together with what was received.
  const std::string session_id = session.value("id", "");
  ASSERT_FALSE(session_id.empty()) << session.dump();
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array()) << "a certain reply clears its receipt";

  // The terminal may echo the typed line, but that holds `remote-$((6*7))`. The text `remote-42`
  // can appear only once the shell has run the command and worked out the sum.
  ask("d0000000-0000-4000-8000-000000000002",
      {{"kind", "send"}, {"sessionId", session_id}, {"data", corvandel::util::base64_encode("echo remote-$((6*7))\n")}});
  int reads = 0;
  std::string output;
  corvandel::testing::wait_until([&] {
    // Each poll is a request of its own, so it gets a fresh id: the counter is padded with zeros
    // to the 12 digits of the last group, and 7 becomes 000000000007.
    const std::string read_id = "e0000000-0000-4000-8000-" + std::string(12 - std::to_string(reads).size(), '0') +
                                std::to_string(reads);
    ++reads;
    // Reading from 0 each time fetches the output from its beginning, so the match cannot be lost
    // by being split between two polls.
    json read = ask(read_id, {{"kind", "read"}, {"sessionId", session_id}, {"fromSeq", 0}});
    // Data that does not decode counts as empty output, so the wait goes on and the check after it
    // reports the failure.
    auto decoded = corvandel::util::base64_decode(read.value("data", ""));
    output = decoded ? std::string(decoded->begin(), decoded->end()) : "";
    return output.find("remote-42") != std::string::npos;
  });
  EXPECT_NE(output.find("remote-42"), std::string::npos) << output;

  // Asks about the earlier create by its id, under a new request id. The result is itself a reply,
  // with its own `id` and `uncertain`, and those are what is checked here.
  json status = ask("d0000000-0000-4000-8000-000000000003", {{"kind", "requestStatus"}, {"requestId", create_id}});
  EXPECT_EQ(status["id"], create_id) << status.dump();
  EXPECT_EQ(status["uncertain"], false) << status.dump();
  // This ends the session but not the daemon, which TearDown shuts down.
  EXPECT_EQ(ask("d0000000-0000-4000-8000-000000000004", {{"kind", "stop"}, {"sessionId", session_id}})["stopped"], true);
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array());
}

}  // namespace
