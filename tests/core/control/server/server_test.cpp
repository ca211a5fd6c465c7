/*
 * Runs a ControlServer on a Unix socket in a temporary home and talks to it in JSON frames that
 * end in a newline. A connection must first send a hello with the token from the home's file and
 * protocol version 1; after that its calls reach a handler and the answers carry the calls' ids.
 * The Handler here records what it is given and picks its outcome by method, so a test chooses an
 * error, a long wait, a child process or an oversized answer by the method it calls. Servers are
 * locals of the tests and so end before the fixture's handler and directory do.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/base/util/process.h"
#include "core/control/server/server.h"
#include "tests/support/control_client.h"
#include "tests/support/test_support.h"

namespace corvandel::control::server {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::control_token;
using corvandel::testing::ControlClient;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Method;

// Looks at the path itself and does not follow a link. A missing path gives 0, which equals none
// of the modes expected below.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Answers by method, and remembers what it was given. "run_tests" runs
// `command` under /bin/sh until it ends; "request_approval" waits until
// its call is cancelled and counts that.
class Handler {
 public:
  // The returned function keeps a pointer to this object, so the Handler must outlive each server
  // that was given it. Connections may call it at the same time, hence the mutex around the
  // record.
  protocol::CallHandler function() {
    return [this](Method method, const json& params, const std::stop_token& cancelled) -> protocol::CallResult {
      {
        // The lock is held only while recording. Kept through the switch, a call that waits would
        // block other calls and the tests that poll calls(). Recording first also lets a test see
        // that a call has arrived before it is answered.
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(protocol::method_name(method)), params});
      }
      switch (method) {
        case Method::RunTests: return run(params.at("command"));
        case Method::RequestApproval: return wait_for_cancel(cancelled);
        // An error with a context around it: the caller must get the code internal and the chain
        // joined from the outside in, "outer: cause".
        case Method::ChatStatus: return tl::unexpected(ControlError::from(Error::msg("cause").context("outer")));
        case Method::StopRun:
          // A ControlError turned into a general Error and wrapped in a context must come back
          // with its own code and message; the context "x" is not shown to the caller.
          return tl::unexpected(ControlError::from(ControlError{ErrorCode::Busy, "slot busy"}.to_error().context("x")));
        // The text alone is 1048576 bytes, the whole size of a frame, so the JSON around it pushes
        // the answer over the limit.
        case Method::GetTranscript: return json{{"text", std::string(1 << 20, 'a')}};
        // Thrown instead of returned, to show that the server turns an exception into an error
        // answer and keeps the connection.
        case Method::Status: throw std::runtime_error("handler broke");
        default: return json{{"method", protocol::method_name(method)}, {"params", params}};
      }
    };
  }
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int cancelled_calls() const { return cancelled_.load(); }

 private:
  // The call's stop token is not passed on and the flag stays false, so nothing in this handler
  // ends a long command early. When the server is dropped, the process has to be ended from
  // outside this function.
  static protocol::CallResult run(const std::string& command) {
    util::Command shell("/bin/sh");
    shell.arg("-c").arg(command);
    const std::atomic<bool> never{false};
    auto ran = automations::runner::run_process_with_input(std::move(shell), std::nullopt, std::chrono::hours(1), never,
                                                           automations::runner::no_progress());
    if (!ran) return tl::unexpected(ControlError::from(ran.error()));
    return json{{"passed", ran->clean()}};
  }
  // Blocks on a condition that nobody notifies and whose predicate is always false, so only a stop
  // request on the token ends the wait. A request made before the wait began ends it at once. The
  // count goes up after the wait, so it counts cancellations, not calls.
  protocol::CallResult wait_for_cancel(const std::stop_token& cancelled) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait(lock, cancelled, [] { return false; });
    ++cancelled_;
    return json{{"cancelled", true}};
  }

  // Mutable so that calls(), which is const, can lock it while it copies the record.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> calls_;
  std::atomic<int> cancelled_{0};
};

class ControlServerTest : public ::testing::Test {
 protected:
  // A function that returns a value cannot use ASSERT macros, so a failed start throws, which
  // GoogleTest reports as a failure of the test.
  ControlServer start(ServerLimits limits = {}) {
    auto server = ControlServer::start(paths_, handler_.function(), limits);
    if (!server) throw std::runtime_error(server.error().full_message());
    return std::move(*server);
  }
  // A connection past its hello.
  std::unique_ptr<ControlClient> admitted() {
    // The server has to be running already, since the token is read from the file in its
    // directory.
    auto client = std::make_unique<ControlClient>(paths_.socket);
    EXPECT_EQ(client->hello(control_token(paths_.dir)), R"({"kind":"ok"})");
    return client;
  }

  // Declared before paths_, whose initial value is built from it, and destroyed after it.
  TempDir temp_;
  paths::ControlPaths paths_ = paths::ControlPaths::in_dir(temp_ / "home");
  Handler handler_;
};

TEST_F(ControlServerTest, AHelloIsRefusedWithOneErrorFrameAndTheConnectionCloses) {
  ControlServer server = start();
  const std::string token = control_token(paths_.dir);
  std::string last_changed = token;
  // Only the last character differs, so a comparison that stopped at a prefix would let this token
  // in.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  const std::string hello_expected =
      R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})";
  const std::string bad_token =
      R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"bad control token"}})";
  struct Case {
    std::string frame;
    std::string answer;
  };
  // A hello without a version counts as no hello. The wrong token sent with version 2 hears about
  // the token, not the version, so the token is checked first; only a client with the right token
  // learns which version the server speaks.
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"call","id":1,"method":"list_chats"})" "\n", hello_expected},
           {"not json\n", hello_expected},
           {R"({"kind":"hello","token":")" + token + R"("})" "\n", hello_expected},
           {R"({"kind":"hello","token":"nope","version":2})" "\n", bad_token},
           {R"({"kind":"hello","token":")" + last_changed + R"(","version":1})" "\n", bad_token},
           {R"({"kind":"hello","token":")" + token + R"(","version":2})" "\n",
            R"({"kind":"error","id":null,"error":{"code":"version_mismatch","message":"desktop speaks control protocol v1, client sent v2"}})"},
       }) {
    // Each case needs a connection of its own, because a refusal closes it.
    ControlClient client(paths_.socket);
    client.send_raw(c.frame);
    EXPECT_EQ(client.read_line(), c.answer) << c.frame;
    EXPECT_TRUE(client.closed_by_server()) << c.frame;
  }
  EXPECT_TRUE(handler_.calls().empty());
}

TEST_F(ControlServerTest, CallsAreAnsweredInOrderWithTheirIdsAndErrors) {
  ControlServer server = start();
  auto client = admitted();
  // Method names are matched by case. The unknown name is answered without reaching the handler,
  // which is why it is missing from the calls counted below.
  EXPECT_EQ(client->call(7, "LIST_CHATS"),
            json::parse(R"({"kind":"error","id":7,"error":{"code":"not_found","message":"unknown method LIST_CHATS"}})"));
  EXPECT_EQ(client->call(1, "list_chats"), (json{{"kind", "result"}, {"id", 1}, {"result", {{"method", "list_chats"}, {"params", nullptr}}}}));
  EXPECT_EQ(client->call(2, "chat_status", {{"chat_id", "c1"}})["error"],
            (json{{"code", "internal"}, {"message", "outer: cause"}}));
  EXPECT_EQ(client->call(3, "stop_run")["error"], (json{{"code", "busy"}, {"message", "slot busy"}}));
  EXPECT_EQ(client->call(4, "status")["error"], (json{{"code", "internal"}, {"message", "handler broke"}}));

  // Extra keys are ignored; a second hello is not checked again; two calls
  // written together are answered in their order.
  client->send_raw(R"({"kind":"call","id":5,"method":"list_jobs","params":[1],"extra":true})" "\n"
                   R"({"kind":"hello","token":"wrong","version":9})" "\n"
                   R"({"kind":"call","id":6,"method":"list_prs"})" "\n");
  EXPECT_EQ(json::parse(*client->read_line())["id"], 5);
  EXPECT_EQ(client->read_line(), R"({"kind":"ok"})");
  EXPECT_EQ(json::parse(*client->read_line())["id"], 6);

  auto calls = handler_.calls();
  // The six are list_chats, chat_status, stop_run, status, list_jobs and list_prs, recorded in the
  // order they were sent, so index 1 is chat_status and index 4 is list_jobs.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1], (std::pair<std::string, json>{"chat_status", {{"chat_id", "c1"}}}));
  EXPECT_EQ(calls[4], (std::pair<std::string, json>{"list_jobs", json::array({1})}));
}

TEST_F(ControlServerTest, AnAnswerTooLargeForAFrameIsAnErrorAndTheConnectionGoesOn) {
  ControlServer server = start();
  auto client = admitted();
  EXPECT_EQ(client->call(9, "get_transcript"),
            json::parse(R"({"kind":"error","id":9,"error":{"code":"internal","message":"control frame exceeds 1048576 bytes"}})"));
  // This answer can be read whole, so no part of the oversized frame was written before the error
  // took its place.
  EXPECT_EQ(client->call(10, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, AMalformedFrameAfterTheHelloIsAnsweredThenClosesOnlyItsConnection) {
  ControlServer server = start();
  // Opened before the bad frames are sent and used after them, to show that they closed only their
  // own connections.
  auto other = admitted();
  // The line that reports why names the error and each of its causes.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"call","id":-1,"method":"list_chats"})" "\n",
       "field `id`: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"call","method":"list_chats"})" "\n", "missing field `id`"},
      {"{\n", "parse error at line 2, column 1: "},
      {R"({"kind":"bye"})" "\n", "unknown variant `bye`, expected `hello` or `call`"},
  };
  for (const auto& [frame, reason] : cases) {
    auto client = admitted();
    client->send_raw(frame);
    std::optional<std::string> line = client->read_line();
    ASSERT_TRUE(line) << frame;
    json answer = json::parse(*line);
    // The id is null even when the frame carried one, as with -1, because no usable id could be
    // read from it.
    EXPECT_EQ(answer["id"], nullptr) << frame;
    EXPECT_EQ(answer["error"]["code"], "invalid_params") << frame;
    const std::string message = answer["error"]["message"];
    EXPECT_TRUE(message.starts_with(std::string("malformed frame: ") + reason) &&
                message.ends_with("; the connection closes"))
        << message;
    EXPECT_TRUE(client->closed_by_server()) << frame;
  }
  EXPECT_EQ(other->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, AHelloTrickledInIsRefusedAtOneDeadlineForTheWhole) {
  // The hello is 104 bytes with its newline, so at 50 ms a byte it takes over five seconds, while
  // the limit is 300 ms. If each byte started the time anew, the hello would get through.
  ControlServer server = start({.hello_time = std::chrono::milliseconds(300)});
  const std::string hello = json{{"kind", "hello"}, {"token", control_token(paths_.dir)}, {"version", 1}}.dump() + "\n";
  ControlClient client(paths_.socket);
  std::atomic<bool> answered{false};
  std::atomic<std::size_t> sent{0};
  // Each byte comes well within the deadline of the one before.
  std::thread trickle([&] {
    for (char byte : hello) {
      if (answered.load()) return;
      client.send_raw(std::string(1, byte));
      sent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::optional<std::string> answer = client.read_line();
  // Tells the sending thread to stop; it must be joined before the locals it refers to go away.
  answered.store(true);
  trickle.join();
  EXPECT_EQ(answer, R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})");
  // Proves that the refusal came before the whole hello had been sent.
  EXPECT_LT(sent.load(), hello.size());
}

TEST_F(ControlServerTest, AConnectionBeyondTheLimitHearsBusyUntilOneCloses) {
  ControlServer server = start({.connections = 2});
  auto first = admitted();
  auto second = admitted();
  ControlClient third(paths_.socket);
  // The refusal arrives without the client sending anything, so the limit is applied before the
  // hello is read.
  EXPECT_EQ(third.read_line(),
            R"({"kind":"error","id":null,"error":{"code":"busy","message":"Corvandel's control socket is serving 2 connections, its most; try again when a call has finished"}})");
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_EQ(second->call(1, "list_chats")["kind"], "result");
  first.reset();
  // The server notices the closed connection in its own time, so this tries again with a new
  // connection until one is admitted.
  wait_until([&] { return ControlClient(paths_.socket).hello(control_token(paths_.dir)) == R"({"kind":"ok"})"; });
}

// A client that connects for each call finds a thread that served an
// ended connection waiting for it; dropping the server ends such threads.
TEST_F(ControlServerTest, AThreadWhoseConnectionEndedServesTheNextOne) {
  // Answers with the kernel's id of the thread that runs the handler, so the client can see which
  // thread served it.
  auto server = ControlServer::start(paths_, [](Method, const json&, const std::stop_token&) -> protocol::CallResult {
    return json{{"thread", ::gettid()}};
  });
  ASSERT_TRUE(server) << server.error().full_message();
  std::set<pid_t> served_by;
  wait_until([&] {
    // The client is a temporary that is gone at the end of this statement, so each turn uses a new
    // connection. The insert fails, and the wait ends, once a thread id turns up a second time.
    const pid_t thread = admitted()->call(1, "list_chats")["result"]["thread"];
    return !served_by.insert(thread).second;
  });
  EXPECT_EQ(admitted()->call(2, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, ACallWhoseCallerHangsUpIsCancelled) {
  ControlServer server = start();
  {
    auto client = admitted();
    client->send_raw(R"({"kind":"call","id":1,"method":"request_approval"})" "\n");
    // Hanging up before the handler has the call would leave nothing to cancel, so the client
    // waits for the record first.
    wait_until([&] { return handler_.calls().size() == 1; });
  }
  wait_until([&] { return handler_.cancelled_calls() == 1; });
  EXPECT_EQ(admitted()->call(2, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, DroppingTheServerEndsTheProcessesOfACallAndTellsItsCaller) {
  const fs::path pid_file = temp_ / "pid";
  // Held in an optional so that reset() can destroy the server in the middle of the test.
  std::optional<ControlServer> server(start());
  auto client = admitted();
  // The shell and its sleep ignore SIGTERM: only the SIGKILL after the
  // grace ends them.
  const std::string command = "echo $$ > " + pid_file.string() + "; trap '' TERM; sleep 600 & wait";
  // The call blocks until its answer comes, so it runs on another thread while this one drops the
  // server.
  auto answer = std::async(std::launch::async, [&] { return client->call(1, "run_tests", {{"command", command}}); });
  wait_until([&] { return !corvandel::testing::read_file(pid_file).empty(); });
  // The shell wrote its own process id, which also serves below as the id of its process group.
  const pid_t shell = std::stoi(corvandel::testing::read_file(pid_file));
  server.reset();
  EXPECT_EQ(answer.get(), json::parse(R"({"kind":"error","id":1,"error":{"code":"not_running","message":"Corvandel quit before run_tests finished; the processes it started were ended"}})"));
  EXPECT_FALSE(corvandel::testing::process_alive(shell));
  // The runner reaped its shell; the group's sleep went with the SIGKILL.
  wait_until([&] { return ::killpg(shell, 0) == -1; });
}

TEST_F(ControlServerTest, TheFilesArePrivateAndTheTokenIsTheOneReadAtTheStart) {
  ControlServer server = start();
  EXPECT_EQ(mode_of(paths_.dir), 0700u);
  EXPECT_EQ(mode_of(paths_.token), 0600u);
  EXPECT_TRUE(fs::is_socket(paths_.socket));
  EXPECT_EQ(mode_of(paths_.socket), 0600u);
  const std::string token = control_token(paths_.dir);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Editing the file changes nothing for the running server.
  corvandel::testing::write_file(paths_.token, std::string(64, 'a'), 0600);
  ControlClient edited(paths_.socket);
  // The server compares against the token it holds in memory, so the edited file lets nobody in
  // and the first token still works.
  EXPECT_NE(edited.hello(std::string(64, 'a')), R"({"kind":"ok"})");
  ControlClient original(paths_.socket);
  EXPECT_EQ(original.hello(token), R"({"kind":"ok"})");
}

TEST_F(ControlServerTest, ASocketPathOf103BytesStartsAndOneOf104DoesNot) {
  // "<dir>/control.sock" is the directory's length plus 13 bytes.
  const std::string base = (temp_ / "").string();
  // A socket path of 103 bytes needs a directory of 90, so the name is filled up with the letter h
  // to that length. The base must be shorter than that for the subtraction to hold.
  auto home_of = [&](std::size_t socket_length) { return fs::path(base + std::string(socket_length - 13 - base.size(), 'h')); };
  {
    auto fits = ControlServer::start(paths::ControlPaths::in_dir(home_of(103)), handler_.function());
    ASSERT_TRUE(fits) << fits.error().full_message();
    EXPECT_EQ(fits->paths().socket.native().size(), 103u);
  }
  auto too_long = ControlServer::start(paths::ControlPaths::in_dir(home_of(104)), handler_.function());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full_message(),
            "control socket path is too long for a Unix socket: " + (home_of(104) / "control.sock").string());
  // The length is checked before anything is created, so a refused start leaves no directory
  // behind.
  EXPECT_FALSE(fs::exists(home_of(104)));
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedWhileALiveServerKeepsItsTokenAndItsSocket) {
  // What a crash leaves: a bound socket file nobody listens on.
  fs::create_directories(paths_.dir);
  {
    // Binding creates the socket file, and closing the descriptor does not remove it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths_.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ControlServer first = start();
  const std::string token = control_token(paths_.dir);

  auto second = ControlServer::start(paths_, handler_.function());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_message(), "another Corvandel is already serving " + paths_.socket.string());
  // The second start must find the live server before it writes a token of its own; otherwise
  // clients reading the file would be refused by the first.
  EXPECT_EQ(control_token(paths_.dir), token);
  EXPECT_EQ(admitted()->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, AFileLeftAtTheSocketPathIsRemoved) {
  // A plain file, not a socket: it has to be removed as well, since bind fails on a path that
  // exists.
  corvandel::testing::write_file(paths_.socket, "left over", 0600);
  ControlServer server = start();
  EXPECT_EQ(admitted()->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, StopRemovesTheFilesOnceAndAnAdmittedClientIsStillServed) {
  ControlServer server = start();
  auto client = admitted();
  server.stop();
  // The second call finds the files gone already and must do nothing.
  server.stop();
  EXPECT_FALSE(fs::exists(paths_.socket));
  EXPECT_FALSE(fs::exists(paths_.token));
  EXPECT_FALSE(ControlClient(paths_.socket).connected());
  // stop() turns away new clients only; connections already admitted last until the server is
  // destroyed.
  EXPECT_EQ(client->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, StopEndsTheAcceptLoopWhenItsSocketFileIsGone) {
  ControlServer server = start();
  // With the path gone, a stop that had to reach the accept loop by connecting to it would hang
  // here.
  fs::remove(paths_.socket);
  server.stop();
  EXPECT_FALSE(fs::exists(paths_.token));
}

TEST_F(ControlServerTest, ASilentClientHearsHelloExpectedWhileAnIdleAdmittedOneStaysServed) {
  ControlServer server = start();
  auto idle = admitted();
  ControlClient silent(paths_.socket);
  // No limits are given, so this waits for the default time allowed for a hello. The idle client
  // was admitted before that wait and is not held to it.
  EXPECT_EQ(silent.read_line(), R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(idle->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, DroppingTheServerEndsItsConnections) {
  // The client is returned from the scope that owns the server, so the server is destroyed while
  // the connection is still open.
  auto client = [&] {
    ControlServer server = start();
    return admitted();
  }();
  EXPECT_TRUE(client->closed_by_server());
}

}  // namespace
}  // namespace corvandel::control::server
