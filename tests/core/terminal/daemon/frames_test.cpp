/*
 * Checks how daemon messages are framed as lines of JSON, over real files, sockets and pipes, and
 * then the texts and categories of daemon errors. Most tests put bytes into a file or socket pair,
 * give the read end to a FrameReader and pull frames from it, with Probe as a message that takes
 * any JSON. A read has three outcomes: a frame, an empty optional at the end of the stream, or an
 * error, so the result is tested before the optional inside it. Descriptors sent along with a
 * frame are collected from the reader in a separate step.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/terminal/daemon/frames.h"
#include "tests/core/terminal/daemon/server_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon::protocol {
namespace {

using corvandel::testing::TempDir;

// The smallest message the frame functions can carry: any JSON value.
struct Probe {
  // Ordered, so keys come out in the order they went in and frames can be compared as text.
  nlohmann::ordered_json value;

  // read_frame and write_frame need just this pair from a message type. A parse failure is passed
  // on by TRY and becomes the error of the read.
  static Result<Probe> decode(std::string_view bytes) {
    auto parsed = TRY(util::parse_strict(bytes));
    return Probe{nlohmann::ordered_json(parsed)};
  }
  Result<std::string> encode() const { return util::to_compact(value); }
};

// A JSON string whose compact text is exactly `size` bytes.
Probe probe_of_size(std::size_t size) { return Probe{std::string(size - 2, 'x')}; }

// A reader over a regular file holding `bytes`; files take frames of any
// size without a second thread draining a socket.
FrameReader reader_over(const TempDir& tmp, const std::string& bytes) {
  // Calls within one test share this file, so finish with one reader before making the next.
  corvandel::testing::write_file(tmp / "stream", bytes, 0600);
  auto fd = util::open_fd((tmp / "stream").c_str(), O_RDONLY);
  // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(fd);
  return FrameReader(std::move(*fd));
}

const DaemonError* daemon_error(const Error& error) { return error.find<DaemonError>(); }

TEST(DaemonFramesTest, FramesAreReadInOrderThenEndOfStream) {
  TempDir tmp;
  // The carriage return and the outer spaces are plain JSON whitespace, so they do not make a line
  // invalid and are gone from the compact text.
  FrameReader reader = reader_over(tmp, "{\"a\":1}\n{\"b\":2}\r\n  [3]  \n");
  std::vector<std::string> seen;
  while (true) {
    auto frame = read_frame<Probe>(reader);
    ASSERT_TRUE(frame) << frame.error().full_message();
    // The outer result says whether reading worked, the inner optional whether there was a frame;
    // empty here is a clean end.
    if (!*frame) break;
    seen.push_back(util::to_compact((*frame)->value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "[3]"}));
  auto again = read_frame<Probe>(reader);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "end of stream stays end of stream";
}

TEST(DaemonFramesTest, BadLinesFail) {
  TempDir tmp;
  struct Case {
    std::string stream;
    // True only for the stream cut off before its line feed. Its JSON is complete, yet a line
    // without its end must not pass as a frame.
    bool unexpected_eof;
  } cases[] = {
      {"{\"a\":1}", true},            // the stream ends inside a line
      {"\n", false},                   // an empty line is not skipped
      {"{\"a\":1}{\"b\":2}\n", false},  // two values on one line
      {"{\"a\":1} x\n", false},
      {"{\"a\":1,\"a\":2}\n", false},  // duplicate key
      {"\"\xff\"\n", false},           // not UTF-8
  };
  for (const auto& c : cases) {
    FrameReader reader = reader_over(tmp, c.stream);
    auto frame = read_frame<Probe>(reader);
    ASSERT_FALSE(frame) << c.stream;
    const IoError* io = frame.error().io_error();
    // Checked in both directions: the other bad lines must not be mistaken for a stream that ended
    // early.
    EXPECT_EQ(io != nullptr && io->kind == IoKind::UnexpectedEof, c.unexpected_eof) << c.stream;
    if (c.unexpected_eof) {
      EXPECT_EQ(frame.error().full_message(), "unexpected end of file");
    }
    EXPECT_EQ(daemon_error(frame.error()), nullptr);
  }
}

TEST(DaemonFramesTest, TheLimitCountsTheLineFeedOnBothSides) {
  TempDir tmp;
  const std::string limit_text = "daemon frame exceeds 1048576 bytes";

  // Written: 1048575 bytes of JSON pass, one more fails and writes nothing.
  auto out = util::open_fd((tmp / "written").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(out);
  // Two quotes and 1048573 letters make 1048575 bytes, and the line feed brings the frame to
  // exactly 1048576.
  ASSERT_TRUE(write_frame(out->get(), probe_of_size(MAX_FRAME - 1)));
  auto too_big = write_frame(out->get(), probe_of_size(MAX_FRAME));
  ASSERT_FALSE(too_big);
  ASSERT_NE(daemon_error(too_big.error()), nullptr);
  EXPECT_EQ(daemon_error(too_big.error())->kind, DaemonError::Kind::FrameTooLarge);
  EXPECT_EQ(too_big.error().full_message(), limit_text);
  std::string written = corvandel::testing::read_file(tmp / "written");
  // Still the size of the first frame alone, so the refused write left no partial frame behind.
  ASSERT_EQ(written.size(), MAX_FRAME);
  EXPECT_EQ(written.back(), '\n');

  // Read: the largest frame comes back whole.
  FrameReader largest = reader_over(tmp, written);
  auto frame = read_frame<Probe>(largest);
  ASSERT_TRUE(frame && *frame);
  // The frame less its two quotes and its line feed: 1048573 letters.
  EXPECT_EQ((*frame)->value.get<std::string>().size(), MAX_FRAME - 3);

  // One byte more, even with its line feed following, is too large.
  FrameReader over = reader_over(tmp, "\"" + std::string(MAX_FRAME - 2, 'x') + "\"\n");
  // The JSON alone is 1048576 bytes and the line feed makes 1048577, so it is refused although the
  // line is complete.
  auto refused = read_frame<Probe>(over);
  ASSERT_FALSE(refused);
  ASSERT_NE(daemon_error(refused.error()), nullptr);
  EXPECT_EQ(daemon_error(refused.error())->kind, DaemonError::Kind::FrameTooLarge);
  EXPECT_EQ(refused.error().full_message(), limit_text);
}

TEST(DaemonFramesTest, AReadTimeOutIsAnIoError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Kept open and silent: if it were closed, the read would find the end of the stream and not run
  // into the time limit.
  util::UniqueFd peer(fds[1]);
  // 20000 microseconds, so the test waits only 20 ms.
  timeval timeout{0, 20'000};
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  FrameReader reader{util::UniqueFd(fds[0])};
  auto frame = read_frame<Probe>(reader);
  ASSERT_FALSE(frame);
  ASSERT_NE(frame.error().io_error(), nullptr);
  EXPECT_EQ(frame.error().io_error()->kind, IoKind::WouldBlock);
}

TEST(DaemonFramesTest, AFrameWrittenOnASocketIsReadBack) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  util::UniqueFd writer(fds[1]);
  FrameReader reader{util::UniqueFd(fds[0])};
  Probe sent{nlohmann::ordered_json{{"type", "hello"}, {"version", 2}}};
  ASSERT_TRUE(write_frame(writer.get(), sent));
  // Closing the write end lets the second read see the end of the stream; with it open that read
  // would block.
  writer.reset();
  auto frame = read_frame<Probe>(reader);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(util::to_compact((*frame)->value), "{\"type\":\"hello\",\"version\":2}");
  auto end = read_frame<Probe>(reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Whether every write end of `pipe` other than the reader's view is gone:
// reading then ends instead of waiting.
bool write_ends_closed(const util::Pipe& pipe) {
  char byte;
  // A read on a pipe returns 0 only once every write end is closed. If one has leaked, the call
  // blocks, so the failure shows as a test that hangs.
  return ::read(pipe.read.get(), &byte, 1) == 0;
}

// The descriptors passed with a frame are taken right after it, working
// and close-on-exec; a frame without any gives none; a frame with more
// than the most fails the read and closes all it brought.
TEST(DaemonFramesTest, DescriptorsArriveWithTheirFrame) {
  struct Case {
    const char* name;
    std::size_t passed;
    bool readable;
  };
  for (const Case& c : {Case{"two", 2, true}, Case{"none", 0, true}, Case{"too many", MAX_FRAME_DESCRIPTORS + 1, false}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    util::UniqueFd writer(fds[1]);
    FrameReader reader{util::UniqueFd(fds[0])};
    util::Pipe pipe = *util::make_pipe();
    // The same write end is passed several times; the kernel gives the receiver a new descriptor
    // for each, all leading to this one pipe.
    ASSERT_TRUE(corvandel::testing::send_with_descriptors(writer.get(), "{\"a\":1}\n", std::vector<int>(c.passed, pipe.write.get())));
    // Sent before the first frame is read, so both can be waiting in the socket when the reader
    // has to keep the descriptors with their own frame.
    ASSERT_TRUE(corvandel::testing::send_with_descriptors(writer.get(), "{\"b\":2}\n", {}));
    // From here on only the passed copies hold the pipe open. Keeping this one would make the
    // reads to the end of the pipe wait forever.
    pipe.write.reset();

    auto first = read_frame_bytes(reader);
    ASSERT_EQ(first.has_value(), c.readable);
    // Taken before the next frame is read, so the descriptors can only belong to the first.
    std::vector<util::UniqueFd> taken = reader.take_descriptors();
    if (!c.readable) {
      EXPECT_TRUE(taken.empty());
      EXPECT_TRUE(write_ends_closed(pipe));
      continue;
    }
    EXPECT_EQ(**first, "{\"a\":1}\n");
    ASSERT_EQ(taken.size(), c.passed);
    for (const auto& fd : taken) {
      EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // One byte goes through each descriptor, so the count at the end shows that every one of
      // them works.
      EXPECT_TRUE(util::write_all(fd.get(), "x", 1));
    }
    auto second = read_frame_bytes(reader);
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE(reader.take_descriptors().empty());
    // Closes the last write ends; only then can read_all reach the end of the pipe.
    taken.clear();
    // Two descriptors give "xx", none gives an empty string.
    std::string got = *util::read_all(pipe.read.get());
    EXPECT_EQ(got, std::string(c.passed, 'x')) << "the passed descriptors reach the same pipe";
  }
}

TEST(DaemonErrorTest, TextsAndCategories) {
  struct Case {
    DaemonError error;
    std::string text;
    std::string category;
  } cases[] = {
      {DaemonError::not_running(), "corvandel daemon is not running", "daemon-not-running"},
      {DaemonError::already_running(), "corvandel daemon is already running", "daemon-already-running"},
      {DaemonError::unauthorized(), "daemon rejected the auth token", "daemon-unauthorized"},
      {DaemonError::version_mismatch(2), "daemon speaks protocol v2, this build speaks v2; restart the daemon",
       "daemon-version-mismatch"},
      {DaemonError::version_mismatch(4294967295u),
       "daemon speaks protocol v4294967295, this build speaks v2; restart the daemon", "daemon-version-mismatch"},
      {DaemonError::unknown_session("abc"), "no daemon session abc", "daemon-unknown-session"},
      {DaemonError::frame_too_large(), "daemon frame exceeds 1048576 bytes", "daemon-frame-too-large"},
      {DaemonError::remote("boom: cause"), "boom: cause", "daemon-remote-error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.category(), c.category);
    // Adding context must not hide the DaemonError: it can still be found and compares equal,
    // while the full message puts the context in front of the unchanged text.
    Error wrapped = c.error.to_error().context("talking to the daemon");
    ASSERT_NE(wrapped.find<DaemonError>(), nullptr);
    EXPECT_EQ(*wrapped.find<DaemonError>(), c.error);
    EXPECT_EQ(wrapped.full_message(), "talking to the daemon: " + c.text);
  }
}

}  // namespace
}  // namespace corvandel::daemon::protocol
