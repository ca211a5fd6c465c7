#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/server/server.h"
#include "tests/support/control_client.h"
#include "tests/support/test_support.h"

namespace corvandel::control::server {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::control_token;
using corvandel::testing::ControlClient;
using corvandel::testing::TempDir;
using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Method;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Answers by method, and remembers what it was given.
class Handler {
 public:
  protocol::CallHandler function() {
    return [this](Method method, const json& params) -> protocol::CallResult {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(protocol::method_name(method)), params});
      }
      switch (method) {
        case Method::ChatStatus: return tl::unexpected(ControlError::from(Error::msg("cause").context("outer")));
        case Method::StopRun:
          return tl::unexpected(ControlError::from(ControlError{ErrorCode::Busy, "slot busy"}.to_error().context("x")));
        case Method::GetTranscript: return json{{"text", std::string(1 << 20, 'a')}};
        case Method::Status: throw std::runtime_error("handler broke");
        default: return json{{"method", protocol::method_name(method)}, {"params", params}};
      }
    };
  }
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> calls_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServer start() {
    auto server = ControlServer::start(paths_, handler_.function());
    if (!server) throw std::runtime_error(server.error().full_message());
    return std::move(*server);
  }
  // A connection past its hello.
  std::unique_ptr<ControlClient> admitted() {
    auto client = std::make_unique<ControlClient>(paths_.socket);
    EXPECT_EQ(client->hello(control_token(paths_.dir)), R"({"kind":"ok"})");
    return client;
  }

  TempDir temp_;
  paths::ControlPaths paths_ = paths::ControlPaths::in_dir(temp_ / "home");
  Handler handler_;
};

TEST_F(ControlServerTest, AHelloIsRefusedWithOneErrorFrameAndTheConnectionCloses) {
  ControlServer server = start();
  const std::string token = control_token(paths_.dir);
  std::string last_changed = token;
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  const std::string hello_expected =
      R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})";
  const std::string bad_token =
      R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"bad control token"}})";
  struct Case {
    std::string frame;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"call","id":1,"method":"list_chats"})" "\n", hello_expected},
           {"not json\n", hello_expected},
           {R"({"kind":"hello","token":")" + token + R"("})" "\n", hello_expected},
           {R"({"kind":"hello","token":"nope","version":2})" "\n", bad_token},
           {R"({"kind":"hello","token":")" + last_changed + R"(","version":1})" "\n", bad_token},
           {R"({"kind":"hello","token":")" + token + R"(","version":2})" "\n",
            R"({"kind":"error","id":null,"error":{"code":"version_mismatch","message":"desktop speaks control protocol v1, client sent v2"}})"},
       }) {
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
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1], (std::pair<std::string, json>{"chat_status", {{"chat_id", "c1"}}}));
  EXPECT_EQ(calls[4], (std::pair<std::string, json>{"list_jobs", json::array({1})}));
}

TEST_F(ControlServerTest, AnAnswerTooLargeForAFrameIsAnErrorAndTheConnectionGoesOn) {
  ControlServer server = start();
  auto client = admitted();
  EXPECT_EQ(client->call(9, "get_transcript"),
            json::parse(R"({"kind":"error","id":9,"error":{"code":"internal","message":"control frame exceeds 1048576 bytes"}})"));
  EXPECT_EQ(client->call(10, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, AMalformedFrameAfterTheHelloClosesOnlyItsConnection) {
  ControlServer server = start();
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
    ::testing::internal::CaptureStderr();
    client->send_raw(frame);
    const bool closed = client->closed_by_server();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << frame;
    EXPECT_TRUE(logged.starts_with(std::string("corvandel control: connection ended: ") + reason)) << logged;
  }
  EXPECT_EQ(other->call(1, "list_chats")["kind"], "result");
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
  EXPECT_NE(edited.hello(std::string(64, 'a')), R"({"kind":"ok"})");
  ControlClient original(paths_.socket);
  EXPECT_EQ(original.hello(token), R"({"kind":"ok"})");
}

TEST_F(ControlServerTest, ASocketPathOf103BytesStartsAndOneOf104DoesNot) {
  // "<dir>/control.sock" is the directory's length plus 13 bytes.
  const std::string base = (temp_ / "").string();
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
  EXPECT_FALSE(fs::exists(home_of(104)));
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedWhileALiveServerKeepsItsTokenAndItsSocket) {
  // What a crash leaves: a bound socket file nobody listens on.
  fs::create_directories(paths_.dir);
  {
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
  EXPECT_EQ(control_token(paths_.dir), token);
  EXPECT_EQ(admitted()->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, AFileLeftAtTheSocketPathIsRemoved) {
  corvandel::testing::write_file(paths_.socket, "left over", 0600);
  ControlServer server = start();
  EXPECT_EQ(admitted()->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, StopRemovesTheFilesOnceAndAnAdmittedClientIsStillServed) {
  ControlServer server = start();
  auto client = admitted();
  server.stop();
  server.stop();
  EXPECT_FALSE(fs::exists(paths_.socket));
  EXPECT_FALSE(fs::exists(paths_.token));
  EXPECT_FALSE(ControlClient(paths_.socket).connected());
  EXPECT_EQ(client->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, StopEndsTheAcceptLoopWhenItsSocketFileIsGone) {
  ControlServer server = start();
  fs::remove(paths_.socket);
  server.stop();
  EXPECT_FALSE(fs::exists(paths_.token));
}

TEST_F(ControlServerTest, ASilentClientHearsHelloExpectedWhileAnIdleAdmittedOneStaysServed) {
  ControlServer server = start();
  auto idle = admitted();
  ControlClient silent(paths_.socket);
  EXPECT_EQ(silent.read_line(), R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(idle->call(1, "list_chats")["kind"], "result");
}

TEST_F(ControlServerTest, DroppingTheServerEndsItsConnections) {
  auto client = [&] {
    ControlServer server = start();
    return admitted();
  }();
  EXPECT_TRUE(client->closed_by_server());
}

}  // namespace
}  // namespace corvandel::control::server
