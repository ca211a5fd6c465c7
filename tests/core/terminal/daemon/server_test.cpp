// The daemon server in this process, spoken to over its real socket with
// raw frames: the door (peer, hello), the requests and their replies, the
// attach stream and the orderly stop.
#include "core/terminal/daemon/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/prepared_launch.h"
#include "tests/core/terminal/daemon/server_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using corvandel::testing::DaemonPeer;
using corvandel::testing::decoded;
using corvandel::testing::output_until;
using corvandel::testing::output_until_answered_and_ended;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;

constexpr const char* kRefused = "daemon rejected the auth token";
const json kOk = {{"type", "ok"}};
// Small, so that the records written while output streams stay cheap.
constexpr std::uint64_t kServerRing = 65536;

json error_reply(const std::string& message) { return json{{"type", "error"}, {"message", message}}; }

std::string server_b64(const std::string& bytes) {
  return util::base64_encode(std::string_view(bytes.data(), bytes.size()));
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { fs::create_directories(work); }

  // The server returns once its threads, the sessions' readers among them,
  // have ended: nothing writes in the folder after that.
  ~ServerTest() override {
    if (!server_.joinable()) return;
    // A test's own connections may still hold the places of a small limit.
    wait_until([&] {
      auto peer = DaemonPeer::hello(paths.socket, token());
      return peer && peer->send({{"type", "shutdown"}});
    });
    server_.join();
  }

  void start(std::function<void()> before_restore = nullptr, std::size_t max_connections = 256,
             std::chrono::milliseconds hello_time = 5s) {
    server_ = std::thread([this, before_restore = std::move(before_restore), max_connections, hello_time] {
      ServerOptions options{paths,  std::nullopt,    registry::default_launcher(), kServerRing, before_restore,
                            max_connections, hello_time};
      outcome_ = server::run(std::move(options));
    });
    wait_until([&] { return fs::exists(paths.token) && DaemonPeer::hello(paths.socket, token()); });
  }

  Result<void> stop() {
    auto peer = DaemonPeer::hello(paths.socket, token());
    EXPECT_TRUE(peer);
    if (peer) {
      peer->send({{"type", "shutdown"}});
      EXPECT_EQ(peer->next(), kOk);
    }
    return stop_without_reply();
  }

  // Waits for a server that was asked to stop.
  Result<void> stop_without_reply() {
    server_.join();
    return outcome_.value_or(fail("the server did not end"));
  }

  std::string token() const {
    auto read = paths.read_token();
    return read ? *read : "";
  }

  DaemonPeer client() {
    auto peer = DaemonPeer::hello(paths.socket, token());
    if (!peer) throw std::runtime_error("hello refused");
    return std::move(*peer);
  }
  // Admitted once the server has let go of the connections that closed
  // before, such as start's own probe, which a small limit still counts.
  DaemonPeer admitted() {
    std::optional<DaemonPeer> peer;
    wait_until([&] { return (peer = DaemonPeer::hello(paths.socket, token())).has_value(); });
    return std::move(*peer);
  }

  json create_request(const std::string& script, fs::path cwd = {}) const {
    SessionSpec session_spec{terminal::TerminalTarget::shell(), cwd.empty() ? work : cwd, 80, 24, false, std::nullopt};
    PreparedSessionLaunch launch;
    launch.argv = {"/bin/sh", "-c", script};
    return json{{"type", "createPrepared"},
                {"spec", json::parse(util::to_compact(*session_spec_json(session_spec)))},
                {"launch", json::parse(util::to_compact(*prepared_launch_json(launch)))}};
  }

  // Creates a session and gives its id.
  std::string create(DaemonPeer& peer, const std::string& script) {
    peer.send(create_request(script));
    auto reply = peer.next();
    EXPECT_TRUE(reply && reply->at("type") == "created") << (reply ? reply->dump() : "no reply");
    return reply ? reply->at("session").at("id").get<std::string>() : "";
  }

  json list(DaemonPeer& peer) {
    peer.send({{"type", "list"}});
    auto reply = peer.next();
    EXPECT_TRUE(reply && reply->at("type") == "sessions") << (reply ? reply->dump() : "no reply");
    return reply ? reply->at("sessions") : json::array();
  }

  TempDir dir;
  fs::path work = dir / "w";
  DaemonPaths paths = DaemonPaths::in_dir(dir / "d");

 private:
  std::thread server_;
  std::optional<Result<void>> outcome_;
};

// Reads an attach stream up to its end ("exited" or "lagged"): the
// messages before "live", then the live ones.
struct Stream {
  json attached;
  std::string replayed;
  std::string live;
  json ending;
  std::uint64_t next_seq = 0;
  bool seq_in_order = true;
};

Stream read_stream(DaemonPeer& peer, bool until_end = true) {
  Stream stream;
  stream.attached = peer.next().value_or(json());
  stream.next_seq = stream.attached.value("replay_end", 0u);
  std::string* into = &stream.replayed;
  std::uint64_t seq = stream.attached.is_object() && stream.attached["gap"].is_object()
                          ? stream.attached["gap"]["to"].get<std::uint64_t>()
                          : 0;
  while (auto message = peer.next()) {
    std::string type = message->at("type");
    if (type == "live") {
      into = &stream.live;
      seq = stream.attached.at("replay_end");
      if (!until_end) return stream;
      continue;
    }
    if (type != "output") {
      stream.ending = *message;
      return stream;
    }
    stream.seq_in_order = stream.seq_in_order && message->at("seq") == seq;
    std::string bytes = decoded(*message);
    seq += bytes.size();
    *into += bytes;
  }
  return stream;
}

TEST_F(ServerTest, HelloAdmitsOnlyTheRightTokenAndVersionAndSaysWhatItExpected) {
  start();
  const std::string good = token();
  ASSERT_EQ(good.size(), 64u);
  std::string last_changed = good;
  last_changed.back() = last_changed.back() == 'a' ? 'b' : 'a';
  const std::string expected = R"(daemon expected a hello ({"type":"hello","token":…,"version":2}) as the first frame)";
  struct Case {
    const char* name;
    std::string first_line;
    std::string reply;  // the whole reply, or its start when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"no hello", R"({"type":"list"})", expected + R"(; the client sent a "list" request)"},
      {"last character differs", json{{"type", "hello"}, {"token", last_changed}, {"version", 2}}.dump(), kRefused},
      {"one character short", json{{"type", "hello"}, {"token", good.substr(1)}, {"version", 2}}.dump(), kRefused},
      {"not JSON", "hello", expected + "; the client sent a frame that is not a request: …"},
      {"right token, version 99", json{{"type", "hello"}, {"token", good}, {"version", 99}}.dump(),
       "daemon speaks protocol v2, the client sent v99"},
      {"wrong token, version 3", json{{"type", "hello"}, {"token", last_changed}, {"version", 3}}.dump(), kRefused},
  };
  for (const Case& c : cases) {
    auto peer = DaemonPeer::connect(paths.socket);
    ASSERT_TRUE(peer);
    peer->write_raw(c.first_line + "\n");
    auto reply = peer->next();
    ASSERT_TRUE(reply && reply->at("type") == "error") << c.name;
    const std::string message = reply->at("message");
    if (c.reply.ends_with("…")) {
      EXPECT_TRUE(message.starts_with(c.reply.substr(0, c.reply.size() - std::string("…").size()))) << message;
    } else {
      EXPECT_EQ(message, c.reply) << c.name;
    }
    EXPECT_TRUE(peer->closed_silently()) << c.name;
  }
  auto accepted = DaemonPeer::connect(paths.socket);
  accepted->write_raw(R"({"version":2,"type":"hello","token":")" + good + "\"}\n");
  EXPECT_EQ(accepted->next(), kOk) << "the tag need not come first";
  accepted->send({{"type", "hello"}, {"token", "anything"}, {"version", 9}});
  EXPECT_EQ(accepted->next(), kOk) << "a later hello is not checked again";
}

TEST_F(ServerTest, SilentConnectionIsRefusedAfterFiveSeconds) {
  start();
  auto peer = DaemonPeer::connect(paths.socket);
  ASSERT_TRUE(peer);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(peer->next(), error_reply(R"(daemon expected a hello ({"type":"hello","token":…,"version":2}) as the )"
                                      "first frame within 5 s; none came complete"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms);
  EXPECT_TRUE(peer->closed_silently());
}

TEST_F(ServerTest, AHelloTrickledInIsRefusedAtOneDeadlineForTheWhole) {
  start(nullptr, 256, 300ms);
  const std::string hello = json{{"type", "hello"}, {"token", token()}, {"version", 2}}.dump() + "\n";
  auto peer = DaemonPeer::connect(paths.socket);
  ASSERT_TRUE(peer);
  std::atomic<bool> answered{false};
  std::atomic<std::size_t> sent{0};
  // Each byte comes well within the deadline of the one before.
  std::thread trickle([&] {
    for (char byte : hello) {
      if (answered.load() || !peer->write_raw(std::string(1, byte))) return;
      sent.fetch_add(1);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto reply = peer->next();
  answered.store(true);
  trickle.join();
  EXPECT_EQ(reply, error_reply(R"(daemon expected a hello ({"type":"hello","token":…,"version":2}) as the first )"
                               "frame within 1 s; none came complete"));
  EXPECT_LT(sent.load(), hello.size());
}

TEST_F(ServerTest, AConnectionBeyondTheLimitHearsBusyUntilOneCloses) {
  start(nullptr, 2);
  std::optional<DaemonPeer> first = admitted();
  DaemonPeer second = admitted();
  auto third = DaemonPeer::connect(paths.socket);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->next(), error_reply("daemon is serving 2 connections, its most; close terminal tabs you no longer "
                                       "need, or try again when one has closed"));
  EXPECT_TRUE(third->closed_silently());
  second.send({{"type", "list"}});
  EXPECT_EQ(second.next(), (json{{"type", "sessions"}, {"sessions", json::array()}}));
  first.reset();
  wait_until([&] { return DaemonPeer::hello(paths.socket, token()).has_value(); });
}

TEST_F(ServerTest, PeerOfAnotherUserIsClosedWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Let the unprivileged child reach the socket; the daemon's own check
  // must still turn it away.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(paths.dir, fs::perms::all);
  fs::permissions(paths.socket, fs::perms::all);
  const std::string hello = json{{"type", "hello"}, {"token", token()}, {"version", 2}}.dump() + "\n";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto peer = DaemonPeer::connect(paths.socket);
    if (!peer) ::_exit(3);
    peer->write_raw(hello);
    ::_exit(peer->closed_silently() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the daemon answered; 2: could not drop to nobody; 3: could not connect";
  EXPECT_TRUE(DaemonPeer::hello(paths.socket, token())) << "the daemon goes on";
}

TEST_F(ServerTest, SessionIsCreatedAttachedDrivenAndListed) {
  start();
  DaemonPeer peer = client();
  std::string id = create(peer, "stty -echo; echo ready; read line; echo \"got:$line\"; stty size; read x; exit 3");

  peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
  Stream start = read_stream(peer, /*until_end=*/false);
  EXPECT_EQ(start.attached["type"], "attached");
  EXPECT_TRUE(start.attached["gap"].is_null());
  // Input and size reach a running session only: a created one is pending
  // until its launch.
  std::string shown = output_until(peer, "ready", start.replayed);

  peer.send({{"type", "resize"}, {"session_id", id}, {"cols", 100}, {"rows", 30}});
  peer.send({{"type", "input"}, {"session_id", id}, {"data", server_b64("hello\n")}});
  peer.send({{"type", "list"}});
  // Neither "input" nor "resize" is answered: the next reply after their
  // output is the list.
  std::string live;
  json listed;
  while (auto message = peer.next()) {
    if (message->at("type") == "output") {
      live += decoded(*message);
    } else {
      listed = *message;
      break;
    }
  }
  ASSERT_EQ(listed["type"], "sessions") << listed.dump();
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["id"], id);
  EXPECT_EQ(listed["sessions"][0]["state"]["kind"], "running");

  peer.send({{"type", "sendInput"}, {"session_id", id}, {"data", server_b64("\n")}});
  auto [tail, ending, answered] = output_until_answered_and_ended(peer);
  EXPECT_TRUE(answered);
  std::string all = shown + live + tail;
  EXPECT_NE(all.find("ready"), std::string::npos) << all;
  EXPECT_NE(all.find("got:hello"), std::string::npos) << all;
  EXPECT_NE(all.find("30 100"), std::string::npos) << "the resize reached the terminal: " << all;
  EXPECT_EQ(ending, (json{{"type", "exited"}, {"code", 3}}));

  // A second attach on the same connection is a whole stream of its own.
  peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
  Stream again = read_stream(peer);
  EXPECT_EQ(again.replayed, all);
  EXPECT_TRUE(again.seq_in_order);
  EXPECT_EQ(again.ending, (json{{"type", "exited"}, {"code", 3}}));

  peer.send({{"type", "forget"}, {"session_id", id}});
  EXPECT_EQ(peer.next(), kOk);
  peer.send({{"type", "list"}});
  EXPECT_EQ(peer.next(), (json{{"type", "sessions"}, {"sessions", json::array()}}));
}

TEST_F(ServerTest, FailedRequestsAreAnsweredAndTheConnectionGoesOn) {
  start();
  DaemonPeer peer = client();
  corvandel::testing::write_file(dir / "file", "x");
  std::string id = create(peer, "read line");
  struct Case {
    const char* name;
    std::string line;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"unknown session", json{{"type", "input"}, {"session_id", "nope"}, {"data", ""}}.dump(),
       "no daemon session nope"},
      {"unknown session before bad data", json{{"type", "input"}, {"session_id", "nope"}, {"data", "!"}}.dump(),
       "no daemon session nope"},
      {"invalid base64", json{{"type", "input"}, {"session_id", id}, {"data", "aGk"}}.dump(), ""},
      {"cwd not a folder", create_request("true", dir / "file").dump(),
       "session directory must be an existing absolute path"},
      {"relative cwd", create_request("true", "w").dump(), "session directory must be an existing absolute path"},
      {"terminate unknown", json{{"type", "terminate"}, {"session_id", "x"}}.dump(), "no daemon session x"},
      {"binding of a shell", json{{"type", "binding"}, {"session_id", id}}.dump(),
       "This session has no provider binding"},
  };
  for (const Case& c : cases) {
    peer.write_raw(c.line + "\n");
    auto reply = peer.next();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->at("type"), "error") << c.name << ": " << reply->dump();
    EXPECT_EQ(reply->value("message", "").rfind(c.starts_with, 0), 0u) << c.name << ": " << reply->dump();
  }
  peer.send({{"type", "list"}});
  auto listed = peer.next();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("sessions").size(), 1u) << "nothing was created by the refusals";
  peer.send({{"type", "terminate"}, {"session_id", id}});
  EXPECT_EQ(peer.next(), kOk);
}

TEST_F(ServerTest, UndecodableFramesAreAnsweredThenEndOnlyTheirConnection) {
  start();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown type", R"({"type":"explode"})"},
      {"cols too wide", json{{"type", "resize"}, {"session_id", "x"}, {"cols", 65536}, {"rows", 1}}.dump()},
      {"not JSON", "{"},
  };
  for (const auto& [name, line] : cases) {
    DaemonPeer peer = client();
    peer.write_raw(line + "\n");
    auto reply = peer.next();
    ASSERT_TRUE(reply && reply->at("type") == "error") << name;
    const std::string message = reply->at("message");
    EXPECT_TRUE(message.starts_with("malformed request: ") && message.ends_with("; the connection closes"))
        << message;
    EXPECT_TRUE(peer.closed_silently()) << name;
  }
  DaemonPeer other = client();
  other.send({{"type", "list"}});
  EXPECT_EQ(other.next(), (json{{"type", "sessions"}, {"sessions", json::array()}})) << "the daemon goes on";
}

TEST_F(ServerTest, OversizedFrameEndsOnlyItsConnection) {
  start();
  DaemonPeer peer = client();
  ::testing::internal::CaptureStderr();
  peer.write_raw(std::string(1048576, ' '));
  // The reason is told and reported before the connection closes.
  auto reply = peer.next();
  bool closed = peer.closed_silently();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, error_reply("malformed request: daemon frame exceeds 1048576 bytes; the connection closes"));
  EXPECT_TRUE(closed);
  EXPECT_NE(logged.find("corvandel daemon: connection ended: daemon frame exceeds 1048576 bytes"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(token()), std::string::npos) << "the token is never printed";

  DaemonPeer other = client();
  // 1048575 bytes of JSON and the line feed are one frame still.
  std::string padding(1048575 - std::string(R"({"type":"list","pad":""})").size(), 'x');
  other.write_raw(R"({"type":"list","pad":")" + padding + "\"}\n");
  EXPECT_EQ(other.next(), (json{{"type", "sessions"}, {"sessions", json::array()}}));
}

TEST_F(ServerTest, DetachEndsTheConversation) {
  start();
  DaemonPeer peer = client();
  peer.send({{"type", "detach"}, {"session_id", "ignored"}});
  EXPECT_EQ(peer.next(), kOk);
  peer.send({{"type", "list"}});
  EXPECT_TRUE(peer.closed_silently());
}

TEST_F(ServerTest, SubscriberThatFallsBehindIsToldWhereToResume) {
  start();
  std::optional<DaemonPeer> connection(client());
  DaemonPeer& peer = *connection;
  std::string id = create(peer, "stty -echo; echo ready; read go; head -c 6000000 /dev/zero | tr '\\0' x; read end");
  peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
  Stream start = read_stream(peer, /*until_end=*/false);
  std::string shown = output_until(peer, "ready", start.replayed);
  peer.send({{"type", "input"}, {"session_id", id}, {"data", server_b64("\n")}});
  // Not reading lets the socket and then the 512-event queue fill up.
  DaemonPeer watcher = client();
  wait_until([&] { return list(watcher)[0]["nextSeq"].get<std::uint64_t>() >= 6000000; });
  std::uint64_t seq = shown.size();
  json ending;
  while (auto message = peer.next()) {
    if (message->at("type") != "output") {
      ending = *message;
      break;
    }
    EXPECT_EQ(message->at("seq"), seq);
    seq += decoded(*message).size();
  }
  ASSERT_EQ(ending["type"], "lagged") << ending.dump();
  EXPECT_EQ(ending["next_seq"], seq) << "it resumes at the first byte not sent";
  EXPECT_LT(seq, 6000000u);

  peer.send({{"type", "terminate"}, {"session_id", id}});
  EXPECT_EQ(peer.next(), kOk) << "the connection itself goes on";
}

// Whether every write end of `pipe` is closed: its read then ends instead
// of waiting.
bool write_ends_closed(const util::Pipe& pipe) {
  char byte;
  return ::read(pipe.read.get(), &byte, 1) == 0;
}

// Descriptors that came with a frame the daemon refuses, or with a request
// that takes none or cannot use them, are closed at once.
TEST_F(ServerTest, DescriptorsTheRequestDoesNotTakeAreClosed) {
  start();
  DaemonPeer setup = client();
  std::string id = create(setup, "exec cat");
  struct Case {
    const char* name;
    json request;
    std::string reply_type;
    std::string message;  // the reply's message, or its start when the connection then closes
    bool closes = false;
  };
  const std::vector<Case> cases = {
      {"refused frame", json{{"type", "explode"}}, "error", "malformed request: unknown variant `explode`", true},
      {"request that takes none", json{{"type", "list"}}, "sessions", ""},
      {"no terminal", json{{"type", "attachTerminal"}, {"session_id", id}, {"from_seq", 0}}, "error",
       "attachTerminal needs the client's terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonPeer peer = client();
    auto made = util::make_pipe();
    ASSERT_TRUE(made) << made.error().full_message();
    util::Pipe pipe = std::move(*made);
    ASSERT_TRUE(peer.send(c.request, {pipe.write.get(), pipe.write.get()}));
    pipe.write.reset();
    json reply = peer.next().value_or(json::object());
    EXPECT_EQ(reply.value("type", ""), c.reply_type) << reply.dump();
    if (c.closes) {
      EXPECT_TRUE(reply.value("message", "").starts_with(c.message)) << reply.dump();
      EXPECT_TRUE(peer.closed_silently());
    } else {
      EXPECT_EQ(reply.value("message", ""), c.message);
    }
    EXPECT_TRUE(write_ends_closed(pipe));
  }
}

// A raw pseudo-terminal standing for a client's: bytes pass unchanged.
struct ClientPty {
  util::UniqueFd master;
  util::UniqueFd slave;

  static ClientPty open() {
    ClientPty pty;
    pty.master = util::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(pty.master.valid());
    EXPECT_EQ(::grantpt(pty.master.get()), 0);
    EXPECT_EQ(::unlockpt(pty.master.get()), 0);
    pty.slave = util::UniqueFd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(pty.slave.valid());
    termios raw{};
    EXPECT_EQ(::tcgetattr(pty.slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &raw), 0);
    return pty;
  }
  // Reads the terminal until it shows `text`; false once it has gone.
  bool read_until(std::string& shown, const std::string& text) const {
    char buffer[65536];
    while (shown.find(text) == std::string::npos) {
      ssize_t n = ::read(master.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The daemon writes into the client's terminal itself and reads its keys.
// A terminal that does not drain holds up neither the session nor other
// clients: the stream is told where to resume, at the first byte that did
// not reach the terminal.
TEST_F(ServerTest, TerminalAttachWritesOutputReadsKeysAndIsToldWhereToResume) {
  start();
  std::optional<DaemonPeer> connection(client());
  DaemonPeer& peer = *connection;
  std::string id = create(peer, "stty -echo; echo ready; read go; head -c 6000000 /dev/zero | tr '\\0' x; read end");
  ClientPty pty = ClientPty::open();
  ASSERT_TRUE(peer.send({{"type", "attachTerminal"}, {"session_id", id}, {"from_seq", 0}},
                        {pty.slave.get(), pty.slave.get()}));
  json attached = peer.next().value_or(json());
  EXPECT_EQ(attached["type"], "attached") << attached.dump();
  EXPECT_EQ(peer.next(), (json{{"type", "live"}}));
  std::string shown;
  ASSERT_TRUE(pty.read_until(shown, "ready\r\n"));
  ASSERT_TRUE(util::write_all(pty.master.get(), "\n", 1));  // a key, read by the daemon

  // Not reading lets the terminal and then the 512-event queue fill up.
  DaemonPeer watcher = client();
  wait_until([&] { return list(watcher)[0]["nextSeq"].get<std::uint64_t>() >= 6000000; });
  std::thread drain([&] { pty.read_until(shown, "<the terminal has gone>"); });
  json ending = peer.next().value_or(json());
  // Closing the connection and the test's own side of the terminal leaves
  // it to the daemon, which lets go of it when the connection ends.
  connection.reset();
  pty.slave.reset();
  drain.join();
  ASSERT_EQ(ending["type"], "lagged") << ending.dump();
  EXPECT_EQ(ending["next_seq"], shown.size()) << "it resumes at the first byte not in the terminal";
  EXPECT_LT(shown.size(), 6000007u);
  EXPECT_EQ(shown.substr(0, 7), "ready\r\n");
  EXPECT_EQ(shown.find_first_not_of('x', 7), std::string::npos);
}

// Output that waited while the terminal was full reaches it whole and in
// order once it drains (written in larger pieces then), and the exit is
// told only after its last byte.
TEST_F(ServerTest, TerminalThatFellBehindGetsEveryByteInOrderBeforeTheExit) {
  start();
  DaemonPeer peer = client();
  // Through a pipe, so that the output comes in blocks, not line by line.
  std::string id = create(peer, "stty -echo; echo ready; read go; seq 1 30000 | cat");
  ClientPty pty = ClientPty::open();
  ASSERT_TRUE(peer.send({{"type", "attachTerminal"}, {"session_id", id}, {"from_seq", 0}},
                        {pty.slave.get(), pty.slave.get()}));
  ASSERT_EQ(peer.next().value_or(json())["type"], "attached");
  ASSERT_EQ(peer.next(), (json{{"type", "live"}}));
  std::string shown;
  ASSERT_TRUE(pty.read_until(shown, "ready\r\n"));
  std::string expected = "ready\r\n";
  for (int line = 1; line <= 30000; ++line) expected += std::to_string(line) + "\r\n";

  ASSERT_TRUE(util::write_all(pty.master.get(), "\n", 1));
  // Unread, the terminal fills and the rest of the output queues. The exit
  // is awaited on a second client's stream, not by asking every few
  // milliseconds: with busy programs in the test's own scheduling group, a
  // thread there that wakes that often can keep the kernel from running the
  // session's programs for minutes.
  DaemonPeer watcher = client();
  ASSERT_TRUE(watcher.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}}));
  json ending = read_stream(watcher).ending;
  ASSERT_EQ(ending["type"], "exited") << ending.dump();
  ASSERT_TRUE(pty.read_until(shown, "\n30000\r\n"));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(peer.next().value_or(json())["type"], "exited");
}

// Keys typed right after the tab's terminal was resized meet the new size,
// though the bridge has not reported it yet (here there is no bridge).
TEST_F(ServerTest, KeysAfterAResizeOfTheTerminalMeetItsNewSize) {
  start();
  DaemonPeer peer = client();
  std::string id = create(peer, "stty -echo; echo ready; read go; stty size");
  ClientPty pty = ClientPty::open();
  ASSERT_TRUE(peer.send({{"type", "attachTerminal"}, {"session_id", id}, {"from_seq", 0}},
                        {pty.slave.get(), pty.slave.get()}));
  std::string shown;
  ASSERT_TRUE(pty.read_until(shown, "ready\r\n"));
  winsize size{};
  size.ws_col = 33;
  size.ws_row = 7;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(util::write_all(pty.master.get(), "\n", 1));
  EXPECT_TRUE(pty.read_until(shown, "7 33\r\n")) << shown;
}

// At attach the program is told of a size change, though the tab has the
// session's size, so that it redraws for the tab.
TEST_F(ServerTest, TerminalAttachMakesTheProgramRedrawAtItsSize) {
  start();
  DaemonPeer peer = client();
  std::string id = create(peer, "trap 'echo redrawn' WINCH; stty -echo; echo ready; read go; echo read");
  DaemonPeer watcher = client();
  wait_until([&] { return list(watcher)[0]["nextSeq"].get<std::uint64_t>() >= 7; });  // its trap is set
  ClientPty pty = ClientPty::open();
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(peer.send({{"type", "attachTerminal"}, {"session_id", id}, {"from_seq", 0}},
                        {pty.slave.get(), pty.slave.get()}));
  std::string shown;
  ASSERT_TRUE(pty.read_until(shown, "ready\r\n"));
  ASSERT_TRUE(util::write_all(pty.master.get(), "\n", 1));
  ASSERT_TRUE(pty.read_until(shown, "read\r\n")) << shown;
  EXPECT_NE(shown.find("redrawn\r\n"), std::string::npos) << shown;
}

// Nobody can reach a daemon whose folder was removed (a deleted home) or
// replaced: it ends with its sessions, and leaves a folder in its place as
// it found it.
TEST_F(ServerTest, ADaemonWhoseFolderIsRemovedOrReplacedEndsWithItsSessions) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    start();
    DaemonPeer peer = client();
    std::string id = create(peer, "sleep 600");
    json session;
    wait_until([&] { return (session = list(peer)[0])["state"]["kind"] == "running" && session["pid"].is_number(); });
    const corvandel::testing::WatchedProcess program(session["pid"].get<pid_t>());

    const fs::path moved = dir / "moved";
    if (replaced) {
      fs::rename(paths.dir, moved);
      fs::create_directories(paths.dir);
      corvandel::testing::write_file(paths.socket, "a newer daemon's");
    } else {
      // The daemon may be renaming a record in place meanwhile.
      std::error_code ec;
      while (fs::exists(paths.dir)) fs::remove_all(paths.dir, ec);
    }
    auto stopped = stop_without_reply();
    EXPECT_TRUE(stopped) << stopped.error().full_message();
    EXPECT_TRUE(program.gone()) << "the session's program ended";
    if (replaced) {
      EXPECT_EQ(corvandel::testing::read_file(paths.socket), "a newer daemon's");
      EXPECT_FALSE(fs::exists(paths.dir / "sessions")) << "no record goes to the new folder";
      EXPECT_TRUE(fs::exists(moved / "sessions" / (id + ".json")));
    }
    fs::remove_all(paths.dir);
    fs::remove_all(moved);
  }
}

TEST_F(ServerTest, ShutdownStopsSessionsRemovesFilesAndFreesTheLock) {
  start();
  DaemonPeer peer = client();
  std::string id = create(peer, "sleep 30");
  wait_until([&] { return list(peer)[0]["state"]["kind"] == "running"; });

  // A second daemon of the folder is refused and leaves the first one's files.
  std::string first_token = token();
  auto second = server::run(ServerOptions{paths, std::nullopt, registry::default_launcher(), kServerRing});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "corvandel daemon is already running");
  EXPECT_EQ(token(), first_token);
  EXPECT_TRUE(fs::exists(paths.pid));

  auto stopped = stop();
  EXPECT_TRUE(stopped) << stopped.error().full_message();
  for (const fs::path& file : {paths.socket, paths.token, paths.pid}) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(DaemonLock::acquire(paths)) << "the lock is free";
  auto record = json::parse(corvandel::testing::read_file(paths.dir / "sessions" / (id + ".json")));
  EXPECT_EQ(record["info"]["state"]["kind"], "stopped");
}

TEST_F(ServerTest, ShutdownStopsTheDaemonAlsoWhenItsReplyCannotBeSent) {
  start();
  DaemonPeer peer = client();
  peer.stop_reading();
  peer.send({{"type", "shutdown"}});
  auto stopped = stop_without_reply();
  EXPECT_TRUE(stopped) << stopped.error().full_message();
  EXPECT_FALSE(fs::exists(paths.socket));
}

// The socket answers while the records of an earlier daemon are still to
// be read; requests about sessions then see them all.
TEST_F(ServerTest, RestartAnswersBeforeRestoringTheRecords) {
  std::vector<std::string> ids;
  {
    start();
    DaemonPeer peer = client();
    for (int i = 0; i < 3; ++i) ids.push_back(create(peer, "echo done"));
    wait_until([&] {
      json sessions = list(peer);
      return std::all_of(sessions.begin(), sessions.end(), [](const json& s) { return s["state"]["kind"] == "exited"; });
    });
    ASSERT_TRUE(stop());
  }
  std::atomic<bool> answered_before_restore{false};
  start([&] { answered_before_restore = DaemonPeer::hello(paths.socket, token()).has_value(); });
  DaemonPeer peer = client();
  std::vector<std::string> listed;
  for (const json& session : list(peer)) listed.push_back(session["id"]);
  EXPECT_TRUE(answered_before_restore);
  std::sort(ids.begin(), ids.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ids);
}

TEST_F(ServerTest, RestartAfterACrashReplacesTheStaleSocketAndToken) {
  fs::create_directories(paths.dir);
  {
    // What a killed daemon leaves: a socket file nobody listens on.
    util::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, paths.socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(paths::write_private(paths.token, std::string(64, 'a')));
  start();
  EXPECT_NE(token(), std::string(64, 'a'));
  EXPECT_EQ(fs::status(paths.socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(corvandel::testing::read_file(paths.pid), std::to_string(::getpid()));
}

}  // namespace
}  // namespace corvandel::daemon
