// The attach bridge against a scripted stand-in daemon: what reaches the
// tab's screen, how it reattaches, what it sends, and the terminal mode it
// leaves behind.
#include "core/terminal/daemon/attach.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/base/util/process.h"
#include "core/terminal/daemon/frames.h"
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

// Every bridge here runs with this id, and the scripted daemons and expectations compare it with
// the one that arrives in the attach, input and resize requests.
constexpr const char* kSession = "3f1c9d2e-0000-4000-8000-000000000001";
// Carries the path of the pseudo-terminal's slave side from the signal test to the helper process
// it starts. When it is unset, the helper test skips itself.
constexpr const char* kRawTtyEnv = "CORVANDEL_TEST_RAW_TTY";

std::string b64(std::string_view bytes) { return protocol::encode_data(bytes); }

// A bridge running on its own thread, its terminal made of pipes.
struct RunningBridge {
  util::Pipe in = *util::make_pipe();
  util::Pipe out = *util::make_pipe();
  util::Pipe err = *util::make_pipe();
  std::future<Result<void>> result;
  // Set before the constructor body starts the thread, so elapsed() covers the whole run and works
  // as a lower bound on the time spent waiting between retries.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // With keep_input false the pipe's write end closes before the bridge starts, so a bridge
  // reading that pipe finds end of input at once. An in_fd takes the place of the pipe's read end;
  // it is borrowed, so its owner has to outlive this object.
  RunningBridge(const DaemonPaths& paths, bool keep_input = false, std::optional<int> in_fd = std::nullopt) {
    attach::BridgeIo io{in_fd.value_or(in.read.get()), out.write.get(), err.write.get()};
    if (!keep_input) in.write.reset();
    result = std::async(std::launch::async, [paths, io] { return attach::run(paths, kSession, io); });
  }
  // The thread uses raw descriptors owned by the pipes above, which close only after this body, so
  // the wait keeps them open for as long as the bridge runs. After finish() the future is no
  // longer valid and there is nothing to wait for.
  ~RunningBridge() {
    if (result.valid()) result.wait();
  }

  // Blocks until the bridge ends and consumes the future, so it can be called once per bridge.
  Result<void> finish() { return result.get(); }
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - started; }
  // Reading to the end needs the write end closed first. That is the descriptor the bridge writes
  // to, so call this only after finish(). Nothing empties the pipe before then, so a script's
  // whole output has to fit in the pipe's buffer.
  static std::string drain(util::Pipe& pipe) {
    pipe.write.reset();
    return *util::read_all(pipe.read.get());
  }
  std::string screen() { return drain(out); }
  std::string notices() { return drain(err); }
};

// The quick reading of "output" frames takes exactly the daemon's own
// form; whatever it declines, the general reader decides.
TEST(AttachOutputFrame, QuickReadingAgreesWithTheGeneralReader) {
  struct Case {
    std::string frame;
    bool quick;
  };
  // The two accepted frames cover empty data and the largest 64-bit number, 18446744073709551615;
  // one more overflows and is declined. Most of the others are a valid-looking frame with one
  // departure: a leading zero, a sign, a fraction, an escaped slash, an extra or repeated key,
  // another key order, a space, or no final newline.
  const std::vector<Case> cases = {
      {"{\"type\":\"output\",\"seq\":0,\"data\":\"\"}\n", true},
      {"{\"type\":\"output\",\"seq\":18446744073709551615,\"data\":\"aGk+/w==\"}\n", true},
      {"{\"type\":\"output\",\"seq\":18446744073709551616,\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":07,\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":-1,\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":1.0,\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":5,\"data\":\"a\\/k=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":5,\"data\":\"aGk=\",\"more\":1}\n", false},
      {"{\"type\":\"output\",\"seq\":5,\"data\":\"aGk=\",\"data\":\"aGk=\"}\n", false},
      {"{\"seq\":5,\"type\":\"output\",\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\", \"seq\":5,\"data\":\"aGk=\"}\n", false},
      {"{\"type\":\"output\",\"seq\":5,\"data\":\"aGk=\"}", false},
      {"{\"type\":\"exited\",\"code\":0}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto quick = attach::read_output_frame(c.frame);
    EXPECT_EQ(quick.has_value(), c.quick);
    // The comparison below concerns accepted frames only: both readers must then give the same
    // number and the same still-encoded data.
    if (!quick) continue;
    auto general = Response::decode(c.frame);
    ASSERT_TRUE(general) << general.error().full_message();
    ASSERT_NE(general->get<Response::Output>(), nullptr);
    EXPECT_EQ(quick->seq, general->get<Response::Output>()->seq);
    EXPECT_EQ(quick->data, general->get<Response::Output>()->data);
  }
}

// Serves the hello and reads the attach; none when either is missing.
std::optional<Request::Attach> expect_attach(FakeConnection& connection) {
  if (!connection.accept_hello()) return std::nullopt;
  auto request = connection.read();
  // A request of another type, such as "attachTerminal", counts as a missing attach too, so a
  // handler built on this serves only the streamed form.
  if (!request || !request->get<Request::Attach>()) return std::nullopt;
  return *request->get<Request::Attach>();
}

struct AttachTest : ::testing::Test {
  corvandel::testing::TempDir dir;
  DaemonPaths paths = DaemonPaths::in_dir(dir.path() / "daemon");
  // Guards attach_starts, which the daemon's handler fills while the test body may be reading it
  // through starts().
  std::mutex mutex;
  std::vector<std::uint64_t> attach_starts;

  // Records where each streamed attach asks to start, in order of arrival. A connection that fails
  // before its attach leaves no entry, so starts() can be shorter than the daemon's connection
  // count.
  std::optional<Request::Attach> attach_on(FakeConnection& connection) {
    auto attach = expect_attach(connection);
    if (attach) {
      std::lock_guard lock(mutex);
      attach_starts.push_back(attach->from_seq);
    }
    return attach;
  }
  std::vector<std::uint64_t> starts() {
    std::lock_guard lock(mutex);
    return attach_starts;
  }
};

TEST_F(AttachTest, ShowsReplayAndLiveOutputWithNoticesUntilTheExit) {
  struct Case {
    std::optional<std::uint32_t> code;
    std::string exit_notice;
  };
  for (const Case& c : {Case{3, "session exited (3)"}, Case{std::nullopt, "session exited (unknown)"}}) {
    SCOPED_TRACE(c.exit_notice);
    FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
      auto attach = attach_on(connection);
      if (!attach || attach->session_id != kSession) return;
      // The gap's end is exclusive: bytes 0 to 999 are gone, which the notice counts as 1000. The
      // replay "abc" covers 1000 to 1002, so live output goes on at 1003.
      connection.send(Response::Attached{SeqGap{0, 1000}, 1003});
      connection.send(Response::Output{1000, b64("abc")});
      connection.send(Response::Live{});
      // An error that comes after the attach was accepted becomes a notice and leaves the stream
      // running, as the output sent after it shows.
      connection.send(Response::Error{"resize failed"});
      connection.send(Response::Output{1003, b64("\x1b[1mdef\r\n")});
      connection.send(Response::Exited{c.code});
      // Returning from the handler breaks the connection, so this read holds it open until the
      // bridge has dealt with the exit and closes its side.
      connection.read_line();
    });
    RunningBridge bridge(paths);
    auto result = bridge.finish();
    ASSERT_TRUE(result) << result.error().full_message();
    // The screen receives the output bytes unchanged, escape sequences included; all notices go to
    // the separate error descriptor.
    EXPECT_EQ(bridge.screen(), "abc\x1b[1mdef\r\n");
    EXPECT_EQ(bridge.notices(),
              "\r\n[corvandel] 1000 bytes of earlier output were truncated (seq 0..1000)\r\n"
              "\r\n[corvandel] resize failed\r\n"
              "\r\n[corvandel] " +
                  c.exit_notice + "\r\n");
    EXPECT_EQ(starts(), std::vector<std::uint64_t>{0});
    // Both cases share one fixture, so without this the second would find the first one's start
    // still in the list.
    attach_starts.clear();
  }
}

TEST_F(AttachTest, BrokenConnectionResumesAtTheFirstUnseenByte) {
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int index) {
    auto attach = attach_on(connection);
    if (!attach) return;
    if (index == 0) {
      connection.send(Response::Attached{std::nullopt, 0});
      connection.send(Response::Output{0, b64("hello ")});
      return;  // the connection breaks
    }
    // The session no longer holds byte 6.
    connection.send(Response::Attached{SeqGap{attach->from_seq, 10}, 10});
    connection.send(Response::Output{10, b64("world")});
    connection.send(Response::Exited{0});
    connection.read_line();
  });
  RunningBridge bridge(paths);
  ASSERT_TRUE(bridge.finish());
  EXPECT_EQ(bridge.screen(), "hello world");
  EXPECT_EQ(bridge.notices(),
            "\r\n[corvandel] 4 bytes of earlier output were truncated (seq 6..10)\r\n"
            "\r\n[corvandel] session exited (0)\r\n");
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0, 6}));
  // One reconnection means at least one pause of 150 ms.
  EXPECT_GE(bridge.elapsed(), 150ms);
}

// A lagged stream is no lost connection: the bridge reattaches from the
// daemon's number however often it comes, with no output in between (21
// lost connections without output would end it).
TEST_F(AttachTest, LaggedReattachesFromTheDaemonsNumber) {
  // Well above the 21 connections at which the bridge gives up, so the test would fail if a lagged
  // stream counted as a lost one. Streams 0 to 29 lag and stream 30 finishes, which makes 31
  // attaches.
  constexpr int kLaggedStreams = 30;
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int index) {
    auto attach = attach_on(connection);
    if (!attach) return;
    if (index == 0) {
      connection.send(Response::Attached{std::nullopt, 0});
      connection.send(Response::Output{0, b64("abc")});
      connection.send(Response::Live{});
      connection.send(Response::Lagged{3});
      connection.read_line();
      return;
    }
    if (index < kLaggedStreams) {
      connection.send(Response::Attached{std::nullopt, 3});
      connection.send(Response::Live{});
      connection.send(Response::Lagged{3});
      connection.read_line();
      return;
    }
    connection.send(Response::Attached{std::nullopt, 5});
    connection.send(Response::Output{3, b64("de")});
    connection.send(Response::Live{});
    // An Ok on the stream ends the bridge successfully and, unlike an exit, without a notice.
    connection.send(Response::Ok{});
    connection.read_line();
  });
  RunningBridge bridge(paths);
  ASSERT_TRUE(bridge.finish());
  EXPECT_EQ(bridge.screen(), "abcde");
  EXPECT_EQ(bridge.notices(), "");
  std::vector<std::uint64_t> expected(kLaggedStreams + 1, 3);
  expected[0] = 0;
  EXPECT_EQ(starts(), expected);
}

// Data that does not decode and a response that has no place in the stream both make the bridge
// attach again. Unlike after a broken connection, the start does not advance past what was shown:
// each attach asks for 0, and the replayed "hi" appears three times.
TEST_F(AttachTest, FailedStreamRetriesFromTheSameStart) {
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int index) {
    auto attach = attach_on(connection);
    if (!attach) return;
    connection.send(Response::Attached{std::nullopt, 2});
    connection.send(Response::Output{0, b64("hi")});
    if (index == 0) {
      connection.send_raw("{\"type\":\"output\",\"seq\":2,\"data\":\"!!!\"}\n");
    } else if (index == 1) {
      connection.send(Response::Created{});
    } else {
      connection.send(Response::Exited{1});
    }
    connection.read_line();
  });
  RunningBridge bridge(paths);
  ASSERT_TRUE(bridge.finish());
  EXPECT_EQ(starts(), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(bridge.screen(), "hihihi");
}

TEST_F(AttachTest, RefusedAttachGivesUpWithTheDaemonsErrorAfterTwentyRetries) {
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
    if (!attach_on(connection)) return;
    connection.send(Response::Error{std::string("no daemon session ") + kSession});
  });
  RunningBridge bridge(paths);
  auto result = bridge.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), std::string("no daemon session ") + kSession);
  // The first attempt plus twenty retries. With a pause of at least 150 ms before each retry the
  // run takes 3 seconds or more.
  EXPECT_EQ(daemon.connections(), 21);
  EXPECT_GE(bridge.elapsed(), 20 * 150ms);
  EXPECT_EQ(bridge.screen(), "");
}

// Here the attach is accepted each time and then lost, so running out of retries counts as
// success, where a refused attach returns the daemon's error.
TEST_F(AttachTest, ConnectionsLostWithoutOutputEndTheBridgeQuietly) {
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
    if (!attach_on(connection)) return;
    connection.send(Response::Attached{std::nullopt, 7});
    connection.send(Response::Live{});
  });
  RunningBridge bridge(paths);
  ASSERT_TRUE(bridge.finish());
  EXPECT_EQ(daemon.connections(), 21);
  // The daemon announces 7, yet each attach asks for 0 again: the start follows output actually
  // received, not the announced number.
  EXPECT_EQ(starts(), std::vector<std::uint64_t>(21, 0));
}

// Piped bytes that the bridge has not read yet.
int unread(const util::Pipe& pipe) {
  int count = 0;
  EXPECT_EQ(::ioctl(pipe.read.get(), FIONREAD, &count), 0);
  return count;
}

TEST_F(AttachTest, KeystrokesTypedBeforeTheAttachAreSentAfterIt) {
  std::promise<std::vector<std::string>> received;
  std::promise<void> typed;
  // The shared future keeps the lambda copyable, which a plain future captured by value would not.
  // Inside the handler the name typed means this future, not the promise.
  FakeDaemon daemon(paths, [&, typed = typed.get_future().share()](FakeConnection& connection, int) {
    if (!attach_on(connection)) return;
    typed.wait();  // the keystrokes wait meanwhile
    connection.send(Response::Attached{std::nullopt, 0});
    connection.send(Response::Live{});
    std::vector<std::string> lines;
    // Stops early when the connection ends, so the promise below is still fulfilled and the test
    // fails on the comparison instead of hanging.
    while (lines.size() < 2) {
      auto line = connection.read_line();
      if (!line) break;
      lines.push_back(*line);
    }
    received.set_value(lines);
    connection.send(Response::Output{0, b64("ls\r\n")});
    connection.send(Response::Exited{0});
    connection.read_line();
  });
  RunningBridge bridge(paths, /*keep_input=*/true);
  // Two reads of the tab, two requests.
  ASSERT_TRUE(util::write_all(bridge.in.write.get(), "ls", 2));
  // Once the pipe is empty the bridge has taken "ls", so the carriage return must come in a later
  // read. Written back to back, the two could be read together and sent as one request.
  corvandel::testing::wait_until([&] { return unread(bridge.in) == 0; });
  ASSERT_TRUE(util::write_all(bridge.in.write.get(), "\r", 1));
  typed.set_value();
  auto future = received.get_future();
  std::string expected_first = std::string("{\"type\":\"input\",\"session_id\":\"") + kSession + "\",\"data\":\"" +
                               b64("ls") + "\"}\n";
  std::string expected_second = std::string("{\"type\":\"input\",\"session_id\":\"") + kSession +
                                "\",\"data\":\"" + b64("\r") + "\"}\n";
  EXPECT_EQ(future.get(), (std::vector<std::string>{expected_first, expected_second}));
  bridge.in.write.reset();
  ASSERT_TRUE(bridge.finish());
  EXPECT_EQ(bridge.screen(), "ls\r\n");
}

TEST_F(AttachTest, NoDaemonFailsAfterTwentyRetries) {
  RunningBridge bridge(paths);
  auto result = bridge.finish();
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().find<DaemonError>(), nullptr);
  EXPECT_EQ(result.error().find<DaemonError>()->kind, DaemonError::Kind::NotRunning);
  EXPECT_GE(bridge.elapsed(), 20 * 150ms);
}

// --- The tab's terminal ------------------------------------------------------

struct Pty {
  util::UniqueFd master;
  util::UniqueFd slave;

  // O_NOCTTY keeps the terminal from becoming the test process's controlling one. The slave can be
  // opened only after grantpt and unlockpt have run on the master.
  static Pty open(std::uint16_t cols, std::uint16_t rows) {
    Pty pty;
    pty.master = util::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(pty.master.valid());
    EXPECT_EQ(::grantpt(pty.master.get()), 0);
    EXPECT_EQ(::unlockpt(pty.master.get()), 0);
    pty.slave = util::UniqueFd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(pty.slave.valid());
    pty.resize(cols, rows);
    return pty;
  }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    // Both sides of the pair share one size, so what is set on the master is what the bridge reads
    // from the slave.
    EXPECT_EQ(::ioctl(master.get(), TIOCSWINSZ, &size), 0);
  }
  termios mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return t;
  }
};

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

// A closed connection or another kind of request yields a recognisable 0x0 value, so the handler
// goes on to fulfil its promises and the mismatch shows up in the test body.
Request::Resize resize_of(const std::optional<Request>& request) {
  if (!request || !request->get<Request::Resize>()) return Request::Resize{"<not a resize>", 0, 0};
  return *request->get<Request::Resize>();
}

TEST_F(AttachTest, SizeIsSentTwiceAtAttachThenFollowedInRawMode) {
  for (std::uint16_t rows : {24, 0}) {
    SCOPED_TRACE(rows);
    Pty pty = Pty::open(80, rows);
    termios before = pty.mode();
    std::promise<std::vector<Request::Resize>> received;
    std::promise<void> follow;
    termios during{};
    FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
      if (!attach_on(connection)) return;
      connection.send(Response::Attached{std::nullopt, 0});
      connection.send(Response::Live{});
      std::vector<Request::Resize> sizes{resize_of(connection.read()), resize_of(connection.read())};
      // Taken while the stream is still attached. The write comes before received is fulfilled,
      // and the test body reads it only after that.
      during = pty.mode();
      follow.set_value();
      sizes.push_back(resize_of(connection.read()));
      received.set_value(sizes);
      connection.send(Response::Exited{0});
      connection.read_line();
    });
    // Only the input is a terminal here, the output being a pipe, and the bridge then uses the
    // streamed attach that attach_on expects.
    RunningBridge bridge(paths, false, pty.slave.get());
    // Resizing before the first two requests have arrived could change the sizes they carry.
    follow.get_future().wait();
    pty.resize(100, 30);
    auto sizes = received.get_future().get();
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].session_id, kSession);
    auto size = [](const Request::Resize& r) { return std::to_string(r.cols) + "x" + std::to_string(r.rows); };
    // With 24 rows the requests are 80x23 and then 80x24, two different sizes in a row. With 0
    // rows the first stays at 0 and does not wrap round to 65535.
    EXPECT_EQ(size(sizes[0]), "80x" + std::to_string(rows ? rows - 1 : 0));
    EXPECT_EQ(size(sizes[1]), "80x" + std::to_string(rows));
    EXPECT_EQ(size(sizes[2]), "100x30");
    ASSERT_TRUE(bridge.finish());

    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw while attached";
    EXPECT_TRUE(same_mode(pty.mode(), before)) << "restored at the end";
  }
}

// A daemon that takes the terminal reads the keys itself and makes the
// program redraw before reading any: the bridge's requests, which can come
// after keys, carry only the tab's real size.
TEST_F(AttachTest, TerminalHandedToTheDaemonIsSentOnlyItsRealSize) {
  Pty pty = Pty::open(80, 24);
  std::promise<std::string> first;
  std::promise<void> follow;
  std::promise<std::vector<Request::Resize>> received;
  FakeDaemon daemon(paths, [&](FakeConnection& connection, int) {
    if (!connection.accept_hello()) return;
    auto request = connection.read();
    // Read directly because attach_on accepts only the streamed attach, while a bridge with a
    // terminal on both input and output asks for the other form first.
    first.set_value(request ? std::string(request->type()) : "none");
    connection.send(Response::Attached{std::nullopt, 0});
    connection.send(Response::Live{});
    std::vector<Request::Resize> sizes{resize_of(connection.read())};
    follow.set_value();
    sizes.push_back(resize_of(connection.read()));
    received.set_value(sizes);
    connection.send(Response::Exited{0});
    connection.read_line();
  });
  util::Pipe err = *util::make_pipe();
  attach::BridgeIo io{pty.slave.get(), pty.slave.get(), err.write.get()};
  auto result = std::async(std::launch::async, [&] { return attach::run(paths, kSession, io); });
  follow.get_future().wait();
  pty.resize(100, 30);
  auto sizes = received.get_future().get();
  EXPECT_EQ(first.get_future().get(), "attachTerminal");
  auto size = [](const Request::Resize& r) { return std::to_string(r.cols) + "x" + std::to_string(r.rows); };
  ASSERT_EQ(sizes.size(), 2u);
  // The full 24 rows come at once, without the 80x23 that precedes them in the streamed attach.
  EXPECT_EQ(size(sizes[0]), "80x24");
  EXPECT_EQ(size(sizes[1]), "100x30");
  ASSERT_TRUE(result.get());
}

// A daemon that closes the connection on "attachTerminal" (as one that
// does not know it does) or refuses it gets the streamed attach, with the
// keys in frames, for the rest of the bridge's run.
TEST_F(AttachTest, TerminalAttachFallsBackToTheStreamWhenTheDaemonDoesNotTakeIt) {
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "refused" : "closed");
    Pty pty = Pty::open(80, 24);
    std::promise<std::string> first;
    std::promise<std::vector<std::string>> requests;
    FakeDaemon daemon(paths, [&](FakeConnection& connection, int index) {
      if (index == 0) {
        if (!connection.accept_hello()) return;
        auto request = connection.read();
        first.set_value(request ? std::string(request->type()) : "none");
        if (answers) connection.send(Response::Error{"not here"});
        // Returning closes the connection in both cases; they differ only in whether an error is
        // sent first. This connection bypasses attach_on, so starts() later holds just the
        // streamed attach.
        return;
      }
      if (!attach_on(connection)) return;
      connection.send(Response::Attached{std::nullopt, 0});
      connection.send(Response::Output{0, b64("shown")});
      connection.send(Response::Live{});
      std::vector<std::string> seen;
      // Size requests may come before the key, so requests are skipped until the first input or
      // the end of the connection.
      while (auto request = connection.read()) {
        if (auto* input = request->get<Request::Input>()) {
          seen.push_back(*protocol::decode_data(input->data));
          break;
        }
      }
      requests.set_value(seen);
      connection.send(Response::Exited{0});
      connection.read_line();
    });
    util::Pipe err = *util::make_pipe();
    attach::BridgeIo io{pty.slave.get(), pty.slave.get(), err.write.get()};
    auto result = std::async(std::launch::async, [&] { return attach::run(paths, kSession, io); });
    std::string screen;
    char buffer[256];
    // Seeing the output on the master proves that the streamed attach is in place before the key
    // is typed.
    while (screen.find("shown") == std::string::npos) {
      ssize_t n = ::read(pty.master.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(util::write_all(pty.master.get(), "k", 1));
    EXPECT_EQ(first.get_future().get(), "attachTerminal");
    EXPECT_EQ(requests.get_future().get(), std::vector<std::string>{"k"});
    ASSERT_TRUE(result.get());
    // One connection for the declined terminal attach and one for the stream.
    EXPECT_EQ(daemon.connections(), 2);
    EXPECT_EQ(starts(), std::vector<std::uint64_t>{0});
    attach_starts.clear();
  }
}

TEST_F(AttachTest, TerminalModeIsRestoredWhenTheBridgeFails) {
  Pty pty = Pty::open(80, 24);
  termios before = pty.mode();
  RunningBridge bridge(paths, false, pty.slave.get());
  // With no daemon, the bridge keeps retrying for seconds in raw mode.
  bool seen_raw = false;
  corvandel::testing::wait_until([&] {
    seen_raw = (pty.mode().c_lflag & ECHO) == 0;
    // Also stops when the bridge has already ended, so a bridge that never enters raw mode fails
    // the check below without waiting any longer.
    return seen_raw || bridge.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_TRUE(seen_raw);
  ASSERT_FALSE(bridge.finish());
  EXPECT_TRUE(same_mode(pty.mode(), before));
}

TEST_F(AttachTest, TerminalModeIsRestoredWhenASignalEndsTheProcess) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Pty pty = Pty::open(80, 24);
    termios before = pty.mode();
    corvandel::testing::ScopedEnv env(kRawTtyEnv, std::string(::ptsname(pty.master.get())));
    // The child is this same test binary, filtered to the one helper test, and finds the terminal
    // through the environment variable set above.
    util::Command command(fs::read_symlink("/proc/self/exe"));
    command.arg("--gtest_filter=AttachRawModeProcess.HoldRawMode").stdout_mode(util::Stdio::Piped);
    auto child = util::spawn(command);
    ASSERT_TRUE(child);
    std::string ready;
    char c;
    while (ready.find("raw on\n") == std::string::npos && ::read(child->stdout_pipe().get(), &c, 1) == 1) ready += c;
    ASSERT_NE(ready.find("raw on\n"), std::string::npos) << ready;
    EXPECT_EQ(pty.mode().c_lflag & ECHO, 0u);

    ASSERT_EQ(::kill(child->id(), signal_number), 0);
    auto status = child->wait();
    ASSERT_TRUE(status);
    // The process has to die of the signal itself; a normal exit after restoring the mode would
    // not pass.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number) << *status;
    // The descriptors held here keep the terminal open after the child dies, and the kernel does
    // not undo mode changes at a process's death, so a matching mode means the child put it back.
    EXPECT_TRUE(same_mode(pty.mode(), before));
  }
}

// Started by the test above; skipped otherwise.
TEST(AttachRawModeProcess, HoldRawMode) {
  const char* tty = std::getenv(kRawTtyEnv);
  if (tty == nullptr) GTEST_SKIP() << "runs only as a started helper";
  util::UniqueFd fd(::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Ends with the test that started it, if that test fails before its
  // signal comes.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto raw = attach::RawMode::enable(fd.get());
  ASSERT_TRUE(raw);
  std::printf("raw on\n");
  // Standard output is a pipe here and so fully buffered; without the flush the marker would stay
  // in this process while the parent waits for it.
  std::fflush(stdout);
  // Never returns, so no destructor in this function runs and the mode can be restored only by
  // what happens when the signal arrives.
  for (;;) ::pause();
}

}  // namespace
}  // namespace corvandel::daemon
