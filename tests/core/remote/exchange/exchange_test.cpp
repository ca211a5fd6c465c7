// remote::request against a fake `ssh` first on PATH
// (tests/fixtures/remote/fake_ssh.py): it logs its arguments, its standard
// input and what it can see of that input and of the host store, then
// answers as the mode file says.
#include "core/remote/exchange/exchange.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::remote {
namespace {

namespace fs = std::filesystem;
using hosts::PendingRequest;
using hosts::RemoteHost;
using nlohmann::json;

// All identities are well-formed UUIDs because malformed ones are refused before anything runs.
// The first letter tells them apart in failures: a for hosts, b for requests, c for sessions.
constexpr const char* kHostId = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kRequestId = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kOtherRequestId = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kSession = "c0000000-0000-4000-8000-000000000001";

// Gives each test its own store, fake ssh and temporary folder. Members are initialized in the
// order they are declared, so dir must stay first: the paths and environment values after it are
// built from it.
class RemoteExchange : public ::testing::Test {
 protected:
  corvandel::testing::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path state = dir.path() / "state";
  fs::path tmp = dir.path() / "tmp";
  corvandel::testing::ScopedEnv home{"CORVANDEL_HOME", (dir.path() / "home").string()};
  // The fake is found before any real ssh. The system folders stay on PATH because the fake is a
  // script that needs its interpreter.
  corvandel::testing::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  // Temporary files land in a folder that belongs to this test alone, which lets TearDown treat
  // whatever it finds there as a leftover.
  corvandel::testing::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  corvandel::testing::ScopedEnv fake_dir{"FAKE_SSH_DIR", state.string()};
  // The login shell is asked only when PATH and the fallback fail.
  corvandel::testing::ScopedEnv shell{"SHELL", "/bin/sh"};

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(CORVANDEL_FAKE_SSH, bin / "ssh");
    fs::create_directories(state);
    fs::create_directories(tmp);
    // A mutation for a connection that is not in the store is refused, so the host must be saved
    // before a test body runs.
    ASSERT_TRUE(hosts::save_host(saved()).has_value());
  }

  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(tmp)) {
      // Records a failure without stopping, so every leftover is named. This holds for failed
      // exchanges as well as successful ones.
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  static RemoteHost saved() { return RemoteHost{kHostId, "Build box", "dev@10.1.2.3", "corvandel", "/srv/app"}; }

  // The defaults match the saved host's workspace, and repeated calls give the same request
  // identity. Tests rely on that to send the very same request twice.
  static control::RemoteRequest with(control::Operation operation, std::string id = kRequestId,
                                     std::string workspace = "/srv/app") {
    return control::RemoteRequest{std::move(id), std::move(workspace), std::move(operation)};
  }
  static control::RemoteRequest stop(std::string id = kRequestId) { return with(control::Stop{kSession}, id); }
  // The status request travels under its own identity, and the queried one is inside the
  // operation. Keeping them different shows which of the two a reply or a receipt refers to.
  static control::RemoteRequest status_of(std::string queried) {
    return with(control::RequestStatus{std::move(queried)}, kOtherRequestId);
  }

  // The mode has to be written before the request starts, since the fake reads it when it runs.
  Result<control::RemoteReply> send(const std::string& mode, const control::RemoteRequest& r,
                                    const RemoteHost& h = saved()) {
    corvandel::testing::write_file(state / "mode", mode);
    return request(h, r);
  }

  // One JSON line per start of the fake. A missing log gives an empty list, which is how tests see
  // that ssh was never started.
  std::vector<json> runs() {
    std::vector<json> lines;
    std::ifstream log(state / "log");
    for (std::string line; std::getline(log, line);) lines.push_back(json::parse(line));
    return lines;
  }

  static std::vector<PendingRequest> pending() { return hosts::pending_requests().value(); }
};

std::string message_of(const Result<control::RemoteReply>& result) {
  return result ? "" : result.error().message();
}

TEST(RemoteSshArguments, EighteenArgumentsEndingInTheQuotedHelperCommand) {
  // The quote in the path tests the shell quoting: it closes the quoted text, adds an escaped
  // quote and opens it again, giving '/opt/it'\''s/corvandel'. The remote shell then sees one
  // word.
  RemoteHost h{kHostId, "x", "dev@10.1.2.3", "/opt/it's/corvandel", "/srv/app"};
  // The count is one for -T, fourteen for seven -o pairs, then "--", the host and the command: 1 +
  // 14 + 3 = 18. The "--" ends ssh's options, so the host can't be read as one.
  EXPECT_EQ(ssh_arguments(h),
            (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                      "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no", "-o",
                                      "ConnectTimeout=10", "-o", "ServerAliveInterval=5", "-o",
                                      "ServerAliveCountMax=2", "--", "dev@10.1.2.3",
                                      "'/opt/it'\\''s/corvandel' remote helper"}));
  h.binary = "corvandel";
  EXPECT_EQ(ssh_arguments(h).back(), "'corvandel' remote helper");
}

TEST_F(RemoteExchange, AMutationIsClaimedBeforeSshRunsAndClearedByItsCertainReply) {
  Result<control::RemoteReply> reply = send("reply", stop());
  ASSERT_TRUE(reply.has_value()) << reply.error().full_message();
  EXPECT_EQ(control::reply_to_json(*reply).dump(),
            R"({"id":"b0000000-0000-4000-8000-000000000001","result":{"ok":true},"error":null,"uncertain":false})");
  // Empty here but not in the fake's log below: the receipt existed while ssh ran and went away
  // with the certain reply.
  EXPECT_TRUE(pending().empty());

  const std::vector<json> log = runs();
  ASSERT_EQ(log.size(), 1u);
  std::vector<std::string> argv = ssh_arguments(saved());
  EXPECT_EQ(log[0]["argv"], json(argv));
  EXPECT_EQ(log[0]["stdin"], stop().wire_form().value() + "\n");
  EXPECT_EQ(log[0]["pending"], json::parse(R"([["a0000000-0000-4000-8000-000000000001",)"
                                           R"("b0000000-0000-4000-8000-000000000001","stop"]])"));
  // The request reaches ssh as a private file without a name, and only as
  // its standard input.
  EXPECT_EQ(log[0]["stdinMode"], 0600);
  // A link count of zero means the file was already unlinked when ssh read it, so it had no path
  // to open it by.
  EXPECT_EQ(log[0]["stdinLinks"], 0);
  EXPECT_EQ(log[0]["requestFiles"], 1);
}

TEST_F(RemoteExchange, ReadsAreNeverClaimed) {
  ASSERT_TRUE(send("reply", with(control::List{})).has_value());
  // Even an uncertain reply leaves no receipt here, because a read changes nothing that would have
  // to be checked later.
  ASSERT_TRUE(send("uncertain", with(control::Read{kSession, 7})).has_value());
  for (const json& run : runs()) EXPECT_EQ(run["pending"], json::array());
  EXPECT_TRUE(pending().empty());
}

TEST_F(RemoteExchange, FailedExchangesKeepTheReceiptAndSayWhy) {
  struct Case {
    const char* mode;
    std::string message;
  };
  // The expected text for "refused" shows that ssh's error output is passed on with the token
  // value replaced. The other modes fail on the reply itself: its form, its identity or its size.
  const std::vector<Case> cases = {
      {"refused",
       "Remote connection failed; mutation outcome may be uncertain. Query request b0000000-0000-4000-8000-000000000001 "
       "before retrying: token=[REDACTED]\nHost key verification failed.\n"},
      {"banner", "Remote helper returned an invalid reply; query the same request ID before retrying a mutation"},
      {"garbage", "Remote helper returned an invalid reply; query the same request ID before retrying a mutation"},
      {"other-id", "Remote response has a different request identity"},
      {"flood", "Command output exceeded 1024 KiB; narrow the request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(send(c.mode, stop())), c.message) << c.mode;
    EXPECT_EQ(pending(), (std::vector<PendingRequest>{{kHostId, kRequestId, "stop"}})) << c.mode;
    // Clears the receipt by hand, so that the next case's receipt can only come from its own
    // claim.
    ASSERT_TRUE(hosts::resolve_pending(kHostId, kRequestId).has_value());
  }
  // One run per case: a failed exchange is not retried on its own.
  EXPECT_EQ(runs().size(), cases.size());
}

TEST_F(RemoteExchange, AnUncertainReceiptBlocksOtherMutationsUntilTheSameRequestIsAnswered) {
  Result<control::RemoteReply> uncertain = send("uncertain", stop());
  ASSERT_TRUE(uncertain.has_value());
  EXPECT_TRUE(uncertain->uncertain);
  EXPECT_EQ(pending().size(), 1u);

  // Two different refusals: a new identity is blocked by the open receipt, while the old identity
  // with another action is rejected as a mismatch.
  EXPECT_EQ(message_of(send("reply", stop(kOtherRequestId))),
            "Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  EXPECT_EQ(message_of(send("reply", with(control::Resize{kSession, 80, 24}))),
            "Pending request identity belongs to a different remote action");
  // Still only the first run, so both refusals came before ssh was started.
  EXPECT_EQ(runs().size(), 1u);
  // A read passes in spite of the open receipt and leaves it in place.
  ASSERT_TRUE(send("reply", with(control::List{}, kOtherRequestId)).has_value());
  EXPECT_EQ(pending().size(), 1u);

  // The very same request goes out again; a certain reply, even one that
  // reports a failure, settles it.
  Result<control::RemoteReply> settled = send("failed-certain", stop());
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->error, "no such session");
  EXPECT_TRUE(pending().empty());
  // The uncertain stop, the list and the repeated stop; the two refused mutations add nothing.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(RemoteExchange, AStatusReplyClearsTheQueriedReceiptOnlyWhenItIsThatRequestsCertainOutcome) {
  ASSERT_TRUE(send("uncertain", stop()).has_value());
  // None of these replies settles the receipt. The last mode, "reply", is a certain success of the
  // status request, but it carries no stored outcome of the queried one.
  for (const char* mode : {"stored-uncertain", "stored-other", "stored-garbage", "reply"}) {
    Result<control::RemoteReply> reply = send(mode, status_of(kRequestId));
    ASSERT_TRUE(reply.has_value()) << mode;
    EXPECT_EQ(reply->id, kOtherRequestId);
    EXPECT_EQ(pending().size(), 1u) << mode;
  }
  Result<control::RemoteReply> stored = send("stored", status_of(kRequestId));
  ASSERT_TRUE(stored.has_value());
  // The outer reply has the status request's identity; the stored reply inside its result has the
  // queried one, and that inner match clears the receipt.
  EXPECT_EQ(control::reply_to_json(*stored)["result"]["id"], kRequestId);
  EXPECT_TRUE(pending().empty());
}

TEST_F(RemoteExchange, RequestsThatFailTheirChecksNeverReachSsh) {
  RemoteHost spaced = saved();
  spaced.ssh_host = "dev@10.1.2.3 ";
  RemoteHost unsaved = saved();
  // The identity is well formed and the workspace matches the request below, so the missing entry
  // in the store is what stops it.
  unsaved.id = "a0000000-0000-4000-8000-0000000000ff";
  unsaved.workspace = "/srv/unsaved";
  struct Case {
    RemoteHost host;
    control::RemoteRequest request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {spaced, stop(), "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {saved(), stop("not-a-uuid"), "Invalid request identity"},
      {saved(), with(control::Create{terminal::TerminalTarget::shell(), 0, 24}),
       "Terminal size must be between 1 and 1000"},
      {saved(), with(control::Stop{kSession}, kRequestId, "/srv/other"),
       "Remote request belongs to another configured workspace"},
      {unsaved, with(control::Stop{kSession}, kRequestId, "/srv/unsaved"), "Remote connection was removed"},
  };
  // The fake would answer each of these with success, so the messages can only come from checks
  // made beforehand.
  for (const Case& c : cases) EXPECT_EQ(message_of(send("reply", c.request, c.host)), c.message) << c.message;
  EXPECT_TRUE(runs().empty());
  // A refused request must not leave a receipt either, or it would block the connection's next
  // mutation.
  EXPECT_TRUE(pending().empty());

  // A trailing slash names the same folder.
  EXPECT_TRUE(send("reply", with(control::Stop{kSession}, kRequestId, "/srv/app/")).has_value());
}

}  // namespace
}  // namespace corvandel::remote
