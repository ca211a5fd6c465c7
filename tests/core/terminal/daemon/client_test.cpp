// The daemon client against a scripted stand-in daemon: the hello, the
// calls and their replies, the mapping of error replies, and starting the
// daemon when none answers.
#include "core/terminal/daemon/client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "core/terminal/daemon/client_frames.h"
#include "core/terminal/daemon/daemon_files.h"
#include "tests/core/terminal/daemon/client_fake_daemon.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::Request;
using protocol::Response;
using testing::FakeConnection;
using testing::FakeDaemon;
using testing::kFakeToken;

// The test binary doubles as a daemon that ensure_running can start.
constexpr const char* kFakeDaemonDirEnv = "CORVANDEL_TEST_FAKE_DAEMON_DIR";
// Passed to the started copy of this binary as its argument, so that only Serve runs there and the
// other tests are not repeated inside the daemon process.
constexpr const char* kFakeDaemonFilter = "--gtest_filter=ClientDaemonProcess.Serve";

// Each test gets its own directory, so sockets, tokens and logs never meet. `paths` is built from
// `dir` and must stay declared after it. Nothing listens there until a test prepares it or makes a
// FakeDaemon.
struct ClientTest : ::testing::Test {
  corvandel::testing::TempDir dir;
  DaemonPaths paths = DaemonPaths::in_dir(dir.path() / "daemon");
};

// Null when the error carries no DaemonError, which is how the tests tell a daemon-level error
// from an I/O or decoding failure.
const DaemonError* kind_of(const Error& error) { return error.find<DaemonError>(); }

// Serves the hello, then answers each request with the next reply.
FakeDaemon::Script replies(std::vector<std::string> raw_replies) {
  // The replies are captured by copy because the script runs on the daemon's threads after this
  // function has returned.
  return [raw_replies](FakeConnection& connection, int) {
    if (!connection.accept_hello()) return;
    for (const auto& reply : raw_replies) {
      // The request is read but not decoded, so replies depend on order alone: the first request
      // gets the first reply, whatever it asked.
      if (!connection.read_line()) return;
      connection.send_raw(reply);
    }
    // Holds the connection open after the last reply until the client hangs up or sends one more
    // line. FakeDaemon shuts the connection as soon as the script returns.
    connection.read_line();
  };
}

TEST(ClientUnexpected, ErrorRepliesMapOnlyTheirOwnTexts) {
  struct Case {
    std::string message;
    DaemonError::Kind kind;
    // Stays 0 for the kinds that carry no version.
    std::uint32_t server;
  };
  // The version is the number after "v", ended by a comma or by the end of the text. A leading
  // plus is accepted, so "v+7" gives 7, while a minus, a space or a missing digit is not.
  // 4294967295 still fits 32 bits; 4294967296 overflows and the whole text falls back to Remote.
  const std::vector<Case> cases = {
      {"daemon rejected the auth token", DaemonError::Kind::Unauthorized, 0},
      {"Daemon rejected the auth token", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol v3, this build speaks v2; restart the daemon", DaemonError::Kind::VersionMismatch, 3},
      {"daemon speaks protocol v3, the client sent v2", DaemonError::Kind::VersionMismatch, 3},
      {"daemon speaks protocol v+7", DaemonError::Kind::VersionMismatch, 7},
      {"daemon speaks protocol v4294967295, x", DaemonError::Kind::VersionMismatch, 4294967295u},
      {"daemon speaks protocol v", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol v-1, this build speaks v2", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol vx, this build speaks v2", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol v+, this build speaks v2", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol v4294967296, this build speaks v2", DaemonError::Kind::Remote, 0},
      {"daemon speaks protocol v 3, this build speaks v2", DaemonError::Kind::Remote, 0},
      {"no daemon session abc", DaemonError::Kind::Remote, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error error = client::unexpected(Response::Error{c.message});
    const DaemonError* kind = kind_of(error);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind, c.kind);
    EXPECT_EQ(kind->server, c.server);
    // A text that maps to no kind must reach the user unchanged, with nothing added or cut.
    if (c.kind == DaemonError::Kind::Remote) {
      EXPECT_EQ(kind->text, c.message);
      EXPECT_EQ(error.full_message(), c.message);
    }
  }
}

TEST(ClientUnexpected, OtherRepliesNameTheReply) {
  EXPECT_EQ(client::unexpected(Response::Ok{}).full_message(), "unexpected daemon response: Ok");
  EXPECT_EQ(client::unexpected(Response::Lagged{9}).full_message(),
            "unexpected daemon response: Lagged { next_seq: 9 }");
  // A reply of the wrong type is not an error the daemon sent, so it carries no DaemonError a
  // caller could match on.
  EXPECT_EQ(kind_of(client::unexpected(Response::Ok{})), nullptr);
}

// A listener is really there but the token is not, so this fails if the client tries the socket
// before it has looked for the token.
TEST_F(ClientTest, WithoutTokenFileIsNotRunningAndLeavesTheSocketAlone) {
  ASSERT_TRUE(paths.prepare());
  auto listener = testing::listen_at(paths.socket);
  ASSERT_TRUE(listener.valid());
  // Without this the accept below would block forever in the good case, where nobody connected.
  ASSERT_TRUE(util::set_nonblocking(listener.get()));

  auto client = Client::connect(paths);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().full_message(), "corvandel daemon is not running");
  ASSERT_NE(kind_of(client.error()), nullptr);
  EXPECT_EQ(kind_of(client.error())->kind, DaemonError::Kind::NotRunning);
  // The kernel completes a Unix connection into the listen queue without an accept, so even a
  // client that connected and left at once would be found here.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the client connected without a token";
}

TEST_F(ClientTest, StaleSocketFileIsNotRunning) {
  ASSERT_TRUE(paths.prepare());
  // With a token in place the client gets past the token file, so the failure comes from the dead
  // socket.
  ASSERT_TRUE(paths::write_private(paths.token, kFakeToken));
  { auto listener = testing::listen_at(paths.socket); }
  // Closing a listening Unix socket leaves its file behind. This makes sure the client meets a
  // refused connection and not just a missing file.
  ASSERT_TRUE(fs::exists(paths.socket));

  auto client = Client::connect(paths);
  ASSERT_FALSE(client);
  ASSERT_NE(kind_of(client.error()), nullptr);
  EXPECT_EQ(kind_of(client.error())->kind, DaemonError::Kind::NotRunning);
}

TEST_F(ClientTest, HelloAndCallsTravelAsExactFrames) {
  // Filled by the daemon's worker thread and read by the test only after `ended` is set, which
  // orders the two without a lock. Both are declared before the daemon so that they outlive its
  // threads.
  std::vector<std::string> seen;
  std::promise<void> ended;
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
    auto record = [&](std::optional<std::string> line) {
      // "<end>" stands for a closed stream, so the expected list can also show that the client
      // sent nothing more before it hung up.
      seen.push_back(line.value_or("<end>"));
      return line.has_value();
    };
    // The steps sit in a lambda called on the spot, so an early return still reaches set_value
    // below; otherwise the test would wait forever on a client that stopped halfway.
    [&] {
      if (!record(connection.read_line())) return;
      connection.send(Response::Ok{});
      if (!record(connection.read_line())) return;
      connection.send(Response::Sessions{});
      if (!record(connection.read_line())) return;
      connection.send(Response::Ok{});
      record(connection.read_line());
    }();
    ended.set_value();
  });

  {
    // The client lives in its own block because its destruction closes the connection, and that is
    // what ends the script's last read.
    auto client = Client::connect(paths);
    ASSERT_TRUE(client) << client.error().full_message();
    auto sessions = client->list();
    ASSERT_TRUE(sessions) << sessions.error().full_message();
    EXPECT_TRUE(sessions->empty());
    ASSERT_TRUE(client->expect_ok(Request::Terminate{"s-1"}));
  }
  ended.get_future().wait();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      std::string("{\"type\":\"hello\",\"token\":\"") + kFakeToken + "\",\"version\":2}\n",
                      "{\"type\":\"list\"}\n",
                      "{\"type\":\"terminate\",\"session_id\":\"s-1\"}\n",
                      "<end>",
                  }));
}

TEST_F(ClientTest, RefusedHelloComesBackAsItsKind) {
  const std::vector<std::pair<std::string, DaemonError::Kind>> cases = {
      {"daemon rejected the auth token", DaemonError::Kind::Unauthorized},
      {"daemon speaks protocol v3, this build speaks v2; restart the daemon", DaemonError::Kind::VersionMismatch},
  };
  for (const auto& [message, kind] : cases) {
    SCOPED_TRACE(message);
    // A new daemon takes the same paths on each pass: the previous one is joined at the end of the
    // loop body, and listen_at unlinks the socket file it left. The script keeps its own copy of
    // the text.
    FakeDaemon daemon(paths, [message = message](FakeConnection& connection, int) {
      connection.read_line();
      connection.send(Response::Error{message});
    });
    auto client = Client::connect(paths);
    ASSERT_FALSE(client);
    ASSERT_NE(kind_of(client.error()), nullptr);
    EXPECT_EQ(kind_of(client.error())->kind, kind);
  }
}

TEST_F(ClientTest, DaemonThatClosesInsteadOfReplyingIsReported) {
  FakeDaemon daemon(paths, [](FakeConnection& connection, int index) {
    // The first connect has failed before the second starts, so index 0 is surely the first
    // client. It loses the connection during the hello, the second one during its first call.
    if (index == 0) {
      connection.read_line();  // then closes without a word
      return;
    }
    if (!connection.accept_hello()) return;
    connection.read_line();
  });
  auto first = Client::connect(paths);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().full_message(), "daemon closed the connection");

  auto second = Client::connect(paths);
  ASSERT_TRUE(second);
  auto sessions = second->list();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().full_message(), "daemon closed the connection");
}

TEST_F(ClientTest, ClientStaysUsableAfterAReplyItDidNotExpect) {
  FakeDaemon daemon(paths, replies({"{\"type\":\"ok\"}\n",
                                    "{\"type\":\"error\",\"message\":\"session has no provider binding\"}\n",
                                    "{\"type\":\"error\",\"message\":\"no daemon session nope\"}\n",
                                    "{\"type\":\"sessions\",\"sessions\":[]}\n"}));
  auto client = Client::connect(paths);
  ASSERT_TRUE(client);

  // "ok" is a valid frame but no answer to a list, so the call fails while the stream stays at a
  // frame boundary.
  auto listed = client->list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().full_message(), "unexpected daemon response: Ok");

  auto binding = client->binding("s-1");
  ASSERT_FALSE(binding);
  ASSERT_NE(kind_of(binding.error()), nullptr);
  EXPECT_EQ(kind_of(binding.error())->kind, DaemonError::Kind::Remote);
  EXPECT_EQ(binding.error().full_message(), "session has no provider binding");

  auto unknown = client->expect_ok(Request::Terminate{"nope"});
  ASSERT_FALSE(unknown);
  ASSERT_NE(kind_of(unknown.error()), nullptr);
  EXPECT_EQ(kind_of(unknown.error())->kind, DaemonError::Kind::Remote) << "only two texts map back to kinds";
  EXPECT_EQ(unknown.error().full_message(), "no daemon session nope");

  // Gets the fourth reply, which shows that each failed call consumed exactly one frame and left
  // nothing behind for the next.
  auto again = client->list();
  ASSERT_TRUE(again) << again.error().full_message();
}

// The reply has a known type but a string where the list of sessions belongs, so it fails in
// decoding and not in the transport.
TEST_F(ClientTest, MalformedReplyIsAFrameError) {
  FakeDaemon daemon(paths, replies({"{\"type\":\"sessions\",\"sessions\":\"many\"}\n"}));
  auto client = Client::connect(paths);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->list());
}

TEST_F(ClientTest, SilentDaemonTimesOutTheHello) {
  FakeDaemon daemon(paths, [](FakeConnection& connection, int) {
    connection.read_line();
    connection.read_line();  // waits for the client to give up
  });
  auto start = std::chrono::steady_clock::now();
  auto client = Client::connect(paths);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  // Running out of time is reported as an I/O error, unlike a refusal, which would carry a
  // DaemonError.
  EXPECT_NE(client.error().io_error(), nullptr);
  // Only a lower bound is checked: giving up early is wrong, but a loaded machine may take longer.
  EXPECT_GE(waited, 4900ms);
}

// --- ensure_running ---------------------------------------------------------

fs::path self_executable() { return fs::read_symlink("/proc/self/exe"); }

// A missing file reads as an empty string, since the stream fails to open and its iterator is at
// the end at once. The wait for a pid file below depends on this.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ClientTest, RunningDaemonIsLeftAloneAndNothingStarts) {
  FakeDaemon daemon(paths, [](FakeConnection& connection, int) {
    if (connection.accept_hello()) connection.read_line();
  });
  fs::path marker = dir.path() / "started";
  fs::path program = dir.path() / "starter.sh";
  // The program leaves a file if it ever runs, so the missing marker at the end proves that it did
  // not.
  corvandel::testing::write_script(program, "touch '" + marker.native() + "'\n");

  auto started = client::ensure_running(paths, program, {});
  ASSERT_TRUE(started) << started.error().full_message();
  // False means that a daemon was already answering; true would mean that this call started one.
  EXPECT_FALSE(*started);
  auto running = client::connect_running(paths, program, {});
  ASSERT_TRUE(running) << running.error().full_message();
  EXPECT_FALSE(running->started);
  // A start opens the log first.
  EXPECT_FALSE(fs::exists(paths.log));
  EXPECT_FALSE(fs::exists(marker));
}

// A daemon that answers with another version still counts as present. Starting a second one beside
// it would take over its socket path, so the mismatch must come back as the error.
TEST_F(ClientTest, DaemonOfAnotherVersionIsReportedAndNothingStarts) {
  FakeDaemon daemon(paths, [](FakeConnection& connection, int) {
    connection.read_line();
    connection.send(Response::Error{"daemon speaks protocol v3, this build speaks v2; restart the daemon"});
  });
  fs::path marker = dir.path() / "started";
  fs::path program = dir.path() / "starter.sh";
  corvandel::testing::write_script(program, "touch '" + marker.native() + "'\n");

  auto started = client::ensure_running(paths, program, {});
  ASSERT_FALSE(started);
  ASSERT_NE(kind_of(started.error()), nullptr);
  EXPECT_EQ(kind_of(started.error())->kind, DaemonError::Kind::VersionMismatch);
  EXPECT_EQ(kind_of(started.error())->server, 3u);
  // A start opens the log first.
  EXPECT_FALSE(fs::exists(paths.log));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ClientTest, DaemonThatNeverListensFailsAtItsLimitWithItsOutputInTheLog) {
  ASSERT_TRUE(paths.prepare());
  // Existing content and a wider mode are set up on purpose: the start has to append to the log
  // and also narrow its mode to 0600.
  corvandel::testing::write_file(paths.log, "earlier start\n", 0644);
  fs::path program = dir.path() / "mute-daemon.sh";
  fs::path pid_file = dir.path() / "mute.pid";
  // The shell writes its own pid and then uses exec, so sleep keeps that pid and the kill at the
  // end hits the right process. One line goes to each output stream to show that both reach the
  // log.
  corvandel::testing::write_script(
      program, "echo $$ > '" + pid_file.native() + "'\necho \"out $1\"\necho \"err $1\" >&2\nexec sleep 30\n");

  auto start = std::chrono::steady_clock::now();
  // The program is still sleeping after 300 ms, so the limit for a running start applies. The zero
  // limit for an ended one would fail the wait below if it were used instead.
  auto started = client::ensure_running(paths, program, {"--corvandel-daemon"}, {.running = 300ms, .ended = 0ms});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full_message(), "daemon did not start; see " + paths.log.native());
  EXPECT_GE(waited, 300ms);

  std::string log = file_text(paths.log);
  // Searching backwards from position 0 matches only at the very start, so the old line is still
  // first and was not truncated away.
  EXPECT_EQ(log.rfind("earlier start\n", 0), 0u) << log;
  // The script prints its first argument, so this also shows that the arguments were handed on.
  EXPECT_NE(log.find("out --corvandel-daemon\n"), std::string::npos) << log;
  EXPECT_NE(log.find("err --corvandel-daemon\n"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(paths.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::kill(std::stoi(file_text(pid_file)), SIGKILL);  // left running by ensure_running; ours to end
}

// On a machine too slow for the daemon to listen within the limit that an
// ended start gets, the daemon started here is waited for while it runs.
TEST_F(ClientTest, ADaemonStillStartingIsWaitedForWhileItRuns) {
  fs::path program = dir.path() / "slow-daemon.sh";
  fs::path pid_file = dir.path() / "slow.pid";
  // 100000 seconds is longer than the one-hour limit below, so the program cannot end by itself
  // during the wait.
  corvandel::testing::write_script(program, "echo $$ > '" + pid_file.native() + "'\nexec sleep 100000\n");
  // ensure_running blocks until a daemon answers, so it needs its own thread while this one brings
  // up the daemon it is waiting for.
  auto started = std::async(std::launch::async, [&] {
    return client::ensure_running(paths, program, {}, {.running = std::chrono::hours(1), .ended = 0ms});
  });
  // The pid proves that the program was started. If the fake daemon listened earlier,
  // ensure_running could find it already running and return false.
  corvandel::testing::wait_until([&] { return !file_text(pid_file).empty(); });
  // It listens only now, well after the start.
  FakeDaemon daemon(paths, [](FakeConnection& connection, int) {
    if (connection.accept_hello()) connection.read_line();
  });
  // The sleeper is killed only after the result is in, since its being alive is what keeps the
  // wait going, and before the assertions, so that a failure does not leave it behind.
  auto running = started.get();
  ::kill(std::stoi(file_text(pid_file)), SIGKILL);
  ASSERT_TRUE(running) << running.error().full_message();
  EXPECT_TRUE(*running);
}

TEST_F(ClientTest, LogThatIsASymbolicLinkIsRefusedAndNothingStarts) {
  ASSERT_TRUE(paths.prepare());
  fs::path elsewhere = dir.path() / "elsewhere.log";
  corvandel::testing::write_file(elsewhere, "");
  // The target exists and is writable, so an open that followed the link would succeed; only a
  // refusal of links makes this fail.
  fs::create_symlink(elsewhere, paths.log);
  fs::path marker = dir.path() / "started";
  fs::path program = dir.path() / "starter.sh";
  corvandel::testing::write_script(program, "touch '" + marker.native() + "'\n");

  auto started = client::ensure_running(paths, program, {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().io_error(), nullptr);
  EXPECT_FALSE(fs::exists(marker));
  // Nothing was written through the link either.
  EXPECT_EQ(file_text(elsewhere), "");
}

TEST_F(ClientTest, StaleSocketStartsADetachedDaemonAndConnectsToIt) {
  ASSERT_TRUE(paths.prepare());
  // The started daemon publishes kFakeToken over this one and accepts no other, so connecting
  // works only if the client reads the token again after the start.
  ASSERT_TRUE(paths::write_private(paths.token, "token-of-a-dead-daemon"));
  { auto listener = testing::listen_at(paths.socket); }
  // Has to be set before the start, because the new process learns its directory from the
  // environment it inherits.
  corvandel::testing::ScopedEnv env(kFakeDaemonDirEnv, paths.dir.native());

  auto running = client::connect_running(paths, self_executable(), {kFakeDaemonFilter});
  ASSERT_TRUE(running) << running.error().full_message() << "\n" << file_text(paths.log);
  EXPECT_TRUE(running->started);

  // Complete by now: Serve writes it before it begins to listen.
  std::string facts = file_text(paths.dir / "facts");
  EXPECT_EQ(facts, "own session: yes\nstdin: /dev/null\n");
  // The connection that found it answering is the caller's to use.
  EXPECT_TRUE(running->client.expect_ok(Request::Shutdown{}));
}

// Started by the test above through ensure_running; skipped otherwise.
TEST(ClientDaemonProcess, Serve) {
  const char* dir = std::getenv(kFakeDaemonDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a started daemon";
  DaemonPaths paths = DaemonPaths::in_dir(dir);
  char stdin_target[256] = {};
  // readlink adds no terminator and returns -1 on failure, so the string below is built from `n`,
  // and is empty if the call failed.
  ssize_t n = ::readlink("/proc/self/fd/0", stdin_target, sizeof(stdin_target) - 1);
  // A process whose session id equals its own pid leads a session of its own, so it is detached
  // from the terminal of whoever started it.
  std::string facts = std::string("own session: ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n" +
                      "stdin: " + std::string(stdin_target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  corvandel::testing::write_file(paths.dir / "facts", facts, 0600);

  // Ends with the test that started it, if that test fails before asking.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Declared before the daemon, whose destructor joins the threads that use them.
  std::promise<void> shutdown;
  std::atomic<bool> asked{false};
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
    if (!connection.accept_hello()) return;
    while (auto request = connection.read()) {
      connection.send(Response::Ok{});
      // The reply is sent first, because setting the promise lets this process end. The exchange
      // lets only one request through, since a second set_value would throw, and connections run
      // on separate threads.
      if (request->get<Request::Shutdown>() && !asked.exchange(true)) shutdown.set_value();
    }
  });
  shutdown.get_future().wait();
}

}  // namespace
}  // namespace corvandel::daemon
