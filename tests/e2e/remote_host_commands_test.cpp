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

#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

constexpr const char* kHostId = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kRequestId = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kOtherRequestId = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kSession = "c0000000-0000-4000-8000-000000000001";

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
  bool prepared = prepare();
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                      {"TMPDIR", tmp.string()},
                                                      {"SHELL", "/bin/sh"},
                                                      {"FAKE_SSH_DIR", state.string()}}}};

  bool prepare() {
    fs::create_directories(bin);
    fs::copy_file(CORVANDEL_FAKE_SSH, bin / "ssh");
    fs::create_directories(state);
    fs::create_directories(tmp);
    write_file(state / "mode", "reply");
    return true;
  }

  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << entry.path();
  }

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
  json spaced = saved_host();
  spaced["id"] = "a0000000-0000-4000-8000-000000000002";
  spaced["sshHost"] = " dev@10.1.2.4";
  EXPECT_EQ(harness.error_of("save_remote_host", {{"host", spaced}}),
            "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets");
  EXPECT_EQ(harness.result_of("remote_hosts").size(), 1u);
}

TEST_F(RemoteHostCommands, AnUnconfirmedRequestIsListedBlocksOtherMutationsAndIsResolvedByHand) {
  ASSERT_EQ(harness.result_of("save_remote_host", {{"host", saved_host()}}), nullptr);
  json unknown = stop_request(kRequestId);
  unknown["hostId"] = "a0000000-0000-4000-8000-0000000000ff";
  EXPECT_EQ(harness.error_of("remote_request", unknown), "Remote connection was removed");
  EXPECT_EQ(ssh_runs(), 0u);
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array());

  write_file(state / "mode", "uncertain");
  EXPECT_EQ(harness.result_of("remote_request", stop_request(kRequestId)),
            (json{{"id", kRequestId}, {"result", nullptr}, {"error", nullptr}, {"uncertain", true}}));
  EXPECT_NE(harness.last_line().find(R"("result":{"id":"b0000000-0000-4000-8000-000000000001","result":null,)"
                                     R"("error":null,"uncertain":true})"),
            std::string::npos)
      << harness.last_line();
  const json pending = json::array({{{"hostId", kHostId}, {"requestId", kRequestId}, {"action", "stop"}}});
  EXPECT_EQ(harness.result_of("remote_pending_requests"), pending);

  EXPECT_EQ(harness.error_of("remote_request", stop_request(kOtherRequestId)),
            "Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  json changed = stop_request(kRequestId);
  changed["operation"] = {{"kind", "resize"}, {"sessionId", kSession}, {"cols", 80}, {"rows", 24}};
  EXPECT_EQ(harness.error_of("remote_request", changed),
            "Pending request identity belongs to a different remote action");
  EXPECT_EQ(harness.error_of("remove_remote_host", {{"hostId", kHostId}}),
            "Resolve this connection’s unconfirmed requests before removing it");
  EXPECT_EQ(ssh_runs(), 1u);

  write_file(state / "mode", "reply");
  json list = stop_request(kOtherRequestId);
  list["operation"] = {{"kind", "list"}};
  EXPECT_EQ(harness.result_of("remote_request", list)["result"], (json{{"ok", true}}));
  EXPECT_EQ(harness.result_of("remote_pending_requests"), pending);

  EXPECT_EQ(harness.result_of("resolve_remote_request", {{"hostId", kHostId}, {"requestId", kRequestId}}), nullptr);
  EXPECT_EQ(harness.result_of("resolve_remote_request", {{"hostId", kHostId}, {"requestId", kRequestId}}), nullptr);
  EXPECT_EQ(harness.result_of("remote_pending_requests"), json::array());
  EXPECT_EQ(harness.result_of("remove_remote_host", {{"hostId", kHostId}}), nullptr);
  EXPECT_EQ(harness.result_of("remote_hosts"), json::array());
  EXPECT_FALSE(harness.error_of("remove_remote_host", {{"hostId", "not-a-uuid"}}).empty());
  EXPECT_EQ(ssh_runs(), 2u);
}

TEST_F(RemoteHostCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
  json unknown_kind = stop_request(kRequestId);
  unknown_kind["operation"] = {{"kind", "reboot"}};
  EXPECT_TRUE(harness.error_of("remote_request", unknown_kind)
                  .starts_with("invalid args `operation` for command `remote_request`: "));
  EXPECT_EQ(harness.error_of("remote_request", {{"hostId", kHostId}}),
            "invalid args `requestId` for command `remote_request`: missing required key");
  EXPECT_EQ(ssh_runs(), 0u);
}

TEST_F(RemoteHostCommands, AClosedWindowTouchesNeitherTheStoreNorSsh) {
  ASSERT_EQ(harness.call("close_window_confirmed")["ok"], true);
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

}  // namespace
