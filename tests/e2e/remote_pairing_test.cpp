// The phone pairing commands through the command harness, with a fake
// phone service named by CORVANDEL_CLI that binds nothing: it prints the
// listening line (or another first line, or exits) and keeps writing. A
// step that fails ends its test with its message: every answer and log
// line is checked before it is used. The
// pairing stores are read, and sdk_devices.json written under its lock, in
// the harness's Corvandel home. Private addresses are only printed, never
// contacted.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/remote/pairing/pairing.h"
#include "core/remote/sdk/pairing_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace store = corvandel::sdk::pairing;
using corvandel::testing::process_alive;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using corvandel::testing::wait_until_dead;
using corvandel::testing::write_file;
using nlohmann::json;

const std::string kNotPrivate =
    "Enter this computer\u2019s private Wi-Fi or VPN IP address. Public, loopback and wildcard addresses cannot be "
    "used for direct phone pairing.";
const std::string kNotListening =
    "The phone service could not listen on this address and port. Check that the private IP belongs to this "
    "computer and the port is free. The desktop bundle must include the SDK-enabled CLI. No pairing code was "
    "activated.";
const std::string kNoSidecar =
    "The bundled Corvandel CLI is unavailable. Reinstall the complete desktop app before enabling phone pairing.";

// One start of the fake service, from its log.
struct Served {
  pid_t pid = 0;
  std::string host;
  std::string port;
  std::string argv;
};

// Whole seconds since the epoch, rounded down, to compare with `expires_at`.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const std::string kFirst = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
const std::string kSecond = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

class PhonePairing : public ::testing::Test {
 protected:
  // `dir` has to come first: the paths below are built from it, and the harness gets two of them
  // through its environment. Being declared first it is also destroyed last, after the harness.
  TempDir dir;
  fs::path log = dir.path() / "phone.log";
  fs::path mode = dir.path() / "phone.mode";
  fs::path home = dir.path() / "home";
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"CORVANDEL_CLI", CORVANDEL_FAKE_PHONE_SERVICE},
                                                      {"FAKE_PHONE_LOG", log.string()},
                                                      {"FAKE_PHONE_MODE", mode.string()}}}};

  // Returns the raw answer, whether it succeeded or not; tests that expect success use started()
  // instead.
  json start(const json& args) { return harness.call("remote_pair_start", args); }
  // The result of a start that must succeed; null (and a failure) otherwise.
  json started(const json& args) {
    json answer = start(args);
    if (answer["ok"] != true) {
      ADD_FAILURE() << "remote_pair_start " << args.dump() << ": " << answer.dump();
      // The null lets the caller stop with an ASSERT on is_null() before it reads fields that are
      // not there.
      return nullptr;
    }
    return answer["result"];
  }

  // Returns the rest of each log line that starts with `word` and a space, oldest first. The space
  // keeps one word from matching a longer one that begins the same way. A log that does not exist
  // yet gives an empty list, which the tests for refused starts rely on.
  std::vector<std::string> log_lines(const std::string& word) {
    std::vector<std::string> found;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(word + " ")) found.push_back(line.substr(word.size() + 1));
    }
    return found;
  }

  // The latest start of the service, if any.
  std::optional<Served> last_served() {
    std::vector<Served> all = served();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  std::vector<Served> served() {
    std::vector<Served> all;
    for (const std::string& line : log_lines("serve")) {
      std::istringstream words(line);
      Served one;
      // A line reads `serve <pid> <host> <port> <arguments>`. The first three are split at blanks;
      // the arguments contain blanks themselves, so after skipping the gap the rest of the line is
      // taken whole.
      words >> one.pid >> one.host >> one.port;
      std::getline(words >> std::ws, one.argv);
      all.push_back(one);
    }
    return all;
  }

  // The service wrote its 300 KiB after the listening line and is still
  // there: its output was read to the end, not closed on it.
  void expect_drained_and_alive(pid_t pid) {
    const std::string drained = std::to_string(pid);
    // Reads the log afresh on each call, since the service may add its line at any moment.
    auto logged = [&] {
      auto lines = log_lines("drained");
      return std::find(lines.begin(), lines.end(), drained) != lines.end();
    };
    // The wait also ends if the service dies, so a crash is reported at once and not after the
    // full waiting time. Both conditions are then checked, because either one may have ended it.
    wait_until([&] { return logged() || !process_alive(pid); });
    EXPECT_TRUE(logged());
    EXPECT_TRUE(process_alive(pid));
  }

  // A store that cannot be read counts as a failure here and gives an empty list, so a test that
  // expects no tokens cannot pass by accident.
  std::vector<store::PendingPairing> open_tokens() {
    auto read = store::read_pairings(home / store::kPairingStore);
    EXPECT_TRUE(read) << read.error().full_message();
    return read ? *read : std::vector<store::PendingPairing>{};
  }

  // The lock is held until the function returns, so it covers the whole write. An ASSERT that
  // fails leaves only this helper, and the calling test goes on with the failure recorded.
  void pair_devices(const std::vector<store::Device>& devices) {
    fs::create_directories(home);
    auto lock = store::StoreLock::acquire(home / store::kDevicesStore);
    ASSERT_TRUE(lock) << lock.error().full_message();
    auto written = store::write_devices(home / store::kDevicesStore, devices);
    ASSERT_TRUE(written) << written.error().full_message();
  }
};

TEST_F(PhonePairing, StartLaunchesTheServiceAndAnswersTheLinkForTheNewToken) {
  // The expiry is computed at some moment between the two readings, so it must lie between `before
  // + 300` and `after + 300`. Comparing with a single reading would fail whenever a second ticked
  // over in between.
  const std::uint64_t before = now_secs();
  // The blanks around the address are deliberate: the answer, the link and the service's arguments
  // must all carry it trimmed.
  const json pair = started({{"host", " 10.1.2.3 "}, {"port", 4180}});
  ASSERT_FALSE(pair.is_null());
  const std::uint64_t after = now_secs();
  // The order of the keys is lost in the parsed value, so the harness is asked for it. This covers
  // the latest result only and has to come before the next call.
  EXPECT_EQ(harness.last_result_keys(), (std::vector<std::string>{"host", "port", "token", "expires_at", "link"}));
  EXPECT_EQ(pair["host"], "10.1.2.3");
  EXPECT_EQ(pair["port"], 4180);
  const std::string token = pair["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_GE(pair["expires_at"].get<std::uint64_t>(), before + 300);
  EXPECT_LE(pair["expires_at"].get<std::uint64_t>(), after + 300);
  // The expected link is built from the token in the answer, since the token is new each time. The
  // computer's name in it is the one used on Linux.
  auto link = corvandel::pairing::direct_pair_link("10.1.2.3", 4180, token, "Corvandel on Linux");
  ASSERT_TRUE(link);
  EXPECT_EQ(pair["link"], *link);

  const std::vector<Served> all = served();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].argv, "serve --host 10.1.2.3 --port 4180 --i-understand-lan-exposure");
  const std::vector<store::PendingPairing> tokens = open_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  // The store holds a hash and not the token, so the token from the answer is hashed before the
  // two are compared.
  EXPECT_EQ(tokens[0].token_hash, corvandel::util::sha256_hex(token));
  EXPECT_EQ(tokens[0].name, "Corvandel phone");
  EXPECT_EQ(tokens[0].scopes, (std::vector<std::string>{"phone:read", "phone:write", "phone:approve"}));
  expect_drained_and_alive(all[0].pid);

  // The exit sequence cancels the token and kills the service.
  EXPECT_EQ(harness.exit(), 0);
  wait_until_dead(all[0].pid);
  EXPECT_TRUE(open_tokens().empty());
}

TEST_F(PhonePairing, TheSameAddressReusesTheServiceAndAnotherOneRelaunchesIt) {
  const json first = started({{"host", "10.1.2.3"}, {"port", 4180}});
  const json second = started({{"host", "10.1.2.3"}, {"port", 4180}});
  ASSERT_FALSE(first.is_null() || second.is_null());
  // An ASSERT, since the next line indexes the first entry.
  ASSERT_EQ(served().size(), 1u) << "the running service kept serving";
  const pid_t kept = served()[0].pid;
  EXPECT_EQ(second["host"], first["host"]);
  EXPECT_EQ(second["port"], first["port"]);
  // Reusing the service does not reuse the token: each start issues a new one, and the checks
  // below show that the earlier one no longer counts.
  EXPECT_NE(second["token"], first["token"]);
  const std::vector<store::PendingPairing> tokens = open_tokens();
  ASSERT_EQ(tokens.size(), 1u) << "the first token was cancelled";
  EXPECT_EQ(tokens[0].token_hash, corvandel::util::sha256_hex(second["token"].get<std::string>()));

  // Another port, another address (IPv6, in brackets on the listening
  // line), no port at all: each a new service, the old one killed.
  struct Case {
    json args;
    std::string host;
    int port;
  };
  // Each case changes something against the service running before it: first the port alone, then
  // the address at the same port, then the address with a null port, which must become 4173.
  const std::vector<Case> cases = {
      {{{"host", "10.1.2.3"}, {"port", 4181}}, "10.1.2.3", 4181},
      {{{"host", "fd00::1"}, {"port", 4181}}, "fd00::1", 4181},
      {{{"host", "192.168.7.9"}, {"port", nullptr}}, "192.168.7.9", 4173},
  };
  pid_t previous = kept;
  for (const Case& c : cases) {
    const json pair = started(c.args);
    ASSERT_FALSE(pair.is_null());
    EXPECT_EQ(pair["host"], c.host);
    EXPECT_EQ(pair["port"], c.port);
    // The answer may arrive before the old process has gone, so its end is waited for and not
    // checked at once. `previous` moves on at the end of each turn, so every service but the last
    // is covered.
    wait_until_dead(previous);
    const std::optional<Served> latest = last_served();
    ASSERT_TRUE(latest);
    const Served now = *latest;
    EXPECT_EQ(now.argv, "serve --host " + c.host + " --port " + std::to_string(c.port) +
                            " --i-understand-lan-exposure");
    EXPECT_TRUE(process_alive(now.pid));
    previous = now.pid;
  }
  // One start for the first address and one for each case, four in all; a larger number would mean
  // that a launch was repeated.
  EXPECT_EQ(served().size(), 1 + cases.size());

  // Cancelling without a paired device stops the service and the token.
  const json cancelled = harness.call("remote_pair_cancel");
  // The id is copied from the answer because its value is not known beforehand. Comparing the
  // whole object then shows that it has no further fields.
  EXPECT_EQ(cancelled, (json{{"id", cancelled["id"]}, {"ok", true}, {"result", nullptr}}));
  wait_until_dead(previous);
  EXPECT_TRUE(open_tokens().empty());
}

TEST_F(PhonePairing, CancelWithAPairedDeviceKeepsServingAndDevicesAreListedAndRevoked) {
  // The devices are written with the later one first, while the list below is expected with the
  // earlier one first. The order of the answer is therefore not simply that of the file.
  pair_devices({{kSecond, "Second phone", "hash-b", {"phone:read"}, 200},
                {kFirst, "First phone", "hash-a", {"phone:read", "phone:write"}, 100}});
  ASSERT_FALSE(started({{"host", "10.1.2.3"}, {"port", 4180}}).is_null());
  const std::optional<Served> service = last_served();
  ASSERT_TRUE(service);
  const pid_t pid = service->pid;
  // Only the open token goes. A paired device still needs the service, so unlike in the test above
  // the process must survive the cancel.
  EXPECT_EQ(harness.result_of("remote_pair_cancel"), nullptr);
  EXPECT_TRUE(open_tokens().empty());
  expect_drained_and_alive(pid);
  // A new start for the same address relaunches nothing.
  started({{"host", "10.1.2.3"}, {"port", 4180}});
  EXPECT_EQ(served().size(), 1u);

  // The expected entries leave out the hash that was stored with each device, so a list that gave
  // it away would fail the comparison.
  const json first = {{"id", kFirst}, {"name", "First phone"}, {"scopes", json::array({"phone:read", "phone:write"})}, {"created_at", 100}};
  const json second = {{"id", kSecond}, {"name", "Second phone"}, {"scopes", json::array({"phone:read"})}, {"created_at", 200}};
  EXPECT_EQ(harness.result_of("remote_devices_list"), json::array({first, second}));
  // Revoking answers with the device that was removed. Doing it again gives `unknown device id`,
  // while text that is not an id at all gets a different error.
  EXPECT_EQ(harness.result_of("remote_device_revoke", {{"device", kFirst}}), first);
  EXPECT_EQ(harness.last_result_keys(), (std::vector<std::string>{"id", "name", "scopes", "created_at"}));
  EXPECT_EQ(harness.error_of("remote_device_revoke", {{"device", kFirst}}), "unknown device id");
  EXPECT_EQ(harness.error_of("remote_device_revoke", {{"device", "first"}}), "invalid device id");
  EXPECT_EQ(harness.result_of("remote_devices_list"), json::array({second}));
  EXPECT_TRUE(process_alive(pid)) << "revoking leaves the service running";
}

TEST_F(PhonePairing, AServiceThatDoesNotConfirmIsKilledAndItsTokenCancelled) {
  // In neither case does the expected listening line arrive: `warn` makes the fake print another
  // first line, `exit` makes it end. Both must give the same message and leave neither a process
  // nor a token behind.
  for (const std::string behaviour : {"warn", "exit"}) {
    write_file(mode, behaviour);
    EXPECT_EQ(harness.error_of("remote_pair_start", {{"host", "10.1.2.3"}, {"port", 4180}}), kNotListening)
        << behaviour;
    const std::optional<Served> service = last_served();
    ASSERT_TRUE(service) << behaviour;
    wait_until_dead(service->pid);
    EXPECT_TRUE(open_tokens().empty()) << behaviour;
  }
  // A failed launch leaves no service behind: the next start launches anew.
  write_file(mode, "listen");
  EXPECT_FALSE(started({{"host", "10.1.2.3"}, {"port", 4180}}).is_null());
  // The two failed launches are in the log as well, so the good one is the third.
  EXPECT_EQ(served().size(), 3u);
}

TEST_F(PhonePairing, BadAddressesAndArgumentsAreRefusedBeforeAnyServiceStarts) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The first case has a bad host and a bad port, and the host is the one reported. The address
  // with a zero byte is built with its length, 9, because a plain literal would end at that byte
  // and be the valid 10.1.2.3. Port 0 can be read and is refused with advice, while 65536 is
  // already refused as an argument.
  const std::vector<Case> cases = {
      {"remote_pair_start", {{"host", "127.0.0.1"}, {"port", 0}}, kNotPrivate},
      {"remote_pair_start", {{"host", "0.0.0.0"}}, kNotPrivate},
      {"remote_pair_start", {{"host", "8.8.8.8"}}, kNotPrivate},
      {"remote_pair_start", {{"host", "[fd00::1]"}}, kNotPrivate},
      {"remote_pair_start", {{"host", std::string("10.1.2.3\0", 9)}}, kNotPrivate},
      {"remote_pair_start", {{"host", "10.1.2.3"}, {"port", 0}}, "Choose a port between 1 and 65535."},
      {"remote_pair_start", {{"host", "10.1.2.3"}, {"port", 65536}},
       "invalid args `port` for command `remote_pair_start`: "},
      {"remote_pair_start", {{"host", 10}}, "invalid args `host` for command `remote_pair_start`: "},
      {"remote_device_revoke", json::object(),
       "invalid args `device` for command `remote_device_revoke`: missing required key"},
  };
  for (const Case& c : cases) {
    const std::string error = harness.error_of(c.command, c.args);
    // Only the start is compared, since some of the expected texts stop before the detail that
    // follows.
    EXPECT_TRUE(error.starts_with(c.error)) << c.args.dump() << ": " << error;
  }
  // This has to come before the part below, which may really start a service.
  EXPECT_TRUE(served().empty());
  EXPECT_TRUE(open_tokens().empty());

  // No host, or a blank one, means this computer's LAN address.
  const std::string lan = corvandel::pairing::lan_ip();
  // Whether this works depends on the machine: if its LAN address is private the start must use
  // it, otherwise the usual refusal is expected. That is why start() is used here, as started()
  // would count the refusal as a failure.
  for (const json& args : {json::object(), json{{"host", "  "}}}) {
    const json answer = start(args);
    if (corvandel::pairing::private_pair_host(lan)) {
      EXPECT_EQ(answer["result"]["host"], lan) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], kNotPrivate) << answer.dump();
    }
  }
}

// This does not use the fixture, because that starts its harness with a working fake, and each
// case here needs another CORVANDEL_CLI.
TEST(PhonePairingSidecar, AMissingOrUnstartableSidecarIsReported) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string cli;
    std::string error;
  };
  // A bare name, a path that does not exist and a folder all count as no program at all. A file
  // without execute permission is found, so the failure comes from starting it and carries the
  // system's own reason.
  const std::vector<Case> cases = {
      {"corvandel", kNoSidecar},
      {(dir.path() / "missing").string(), kNoSidecar},
      {dir.path().string(), kNoSidecar},
      {(dir.path() / "not-executable").string(), "Could not start the bundled phone service: Permission denied"},
  };
  for (const Case& c : cases) {
    // The variable is fixed when the harness starts, so each case gets a new one. They share the
    // folder, and a token left by one case would also show up in the next.
    corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(), {.env = {{"CORVANDEL_CLI", c.cli}}}};
    EXPECT_EQ(harness.error_of("remote_pair_start", {{"host", "10.1.2.3"}}), c.error) << c.cli;
    auto tokens = store::read_pairings(dir.path() / "home" / store::kPairingStore);
    ASSERT_TRUE(tokens);
    // A start that fails this early must not leave an open token, since no service is there to
    // honour it.
    EXPECT_TRUE(tokens->empty()) << c.cli;
  }
}

}  // namespace
