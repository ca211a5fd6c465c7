#include "core/conversations/acp/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "tests/support/test_support.h"

namespace corvandel::acp {
namespace {

using nlohmann::json;

constexpr std::size_t kMiB2 = 2 * 1024 * 1024;

// Every frame of `bytes` as "message <json>", "text <line>", "cut", "end"
// or "error <message>", up to the first end or error.
std::vector<std::string> frames_of(const std::string& bytes) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_file(dir / "out", bytes);
  Reader reader(*util::open_fd((dir / "out").c_str(), O_RDONLY), kMaxMessage);
  std::vector<std::string> seen;
  while (true) {
    auto frame = read_frame(reader);
    if (!frame) {
      seen.push_back("error " + frame.error().full_message());
      return seen;
    }
    switch (frame->kind) {
      case Frame::Kind::Message: seen.push_back("message " + util::to_compact(frame->message)); break;
      case Frame::Kind::TextLine: seen.push_back("text " + frame->text); break;
      case Frame::Kind::Cut: seen.push_back("cut"); break;
      case Frame::Kind::End: seen.push_back("end"); return seen;
    }
  }
}

using Lines = std::vector<std::string>;

TEST(AcpFraming, LinesBecomeMessagesTextLinesAndEnd) {
  struct Case {
    std::string bytes;
    Lines expected;
  };
  const Case cases[] = {
      {"", {"end"}},
      {"\n\r\n\n\r\n", {"end"}},
      {"{}\n[]\r\n", {"message {}", "message []", "end"}},
      {"\"s\"\n42\ntrue\nfalse\nnull\nnot json\n",
       {"text \"s\"", "text 42", "text true", "text false", "text null", "text not json", "end"}},
      // Blanks before the brace and after the value are no obstacle; the
      // blanks at the end stay in a text line.
      {"   {\"a\":1}  \r\n", {"message {\"a\":1}", "end"}},
      {"  text  \r\n", {"text   text  ", "end"}},
      {"x\r\r\n{\"b\":[1]}", {"text x", "message {\"b\":[1]}", "end"}},
      // A document that names a key twice is not taken as a message.
      {"{\"a\":1,\"a\":2}\n", {"text {\"a\":1,\"a\":2}", "end"}},
      {"{\"a\":\n", {"text {\"a\":", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.bytes), c.expected) << c.bytes;
}

// A line over the limit is cut and its message lost, whatever its bytes;
// the lines after it are read as ever. Bad UTF-8 in a kept line ends the
// stream.
TEST(AcpFraming, ALineOverTheLimitIsCutAndReadingGoesOn) {
  const std::string longest = "\"" + std::string(kMiB2 - 2, 'a') + "\"";
  ASSERT_EQ(longest.size(), kMiB2);
  std::string bad_and_long(3 * kMiB2, 'a');
  bad_and_long[kMiB2] = '\xc3';
  struct Case {
    std::string bytes;
    Lines expected;
  };
  const Case cases[] = {
      {longest + "\r\n{}\n", {"text " + longest, "message {}", "end"}},
      {"{}\n" + longest + "b\r\n{}\n", {"message {}", "cut", "message {}", "end"}},
      {std::string(3 * kMiB2, 'a'), {"cut", "end"}},
      {bad_and_long + "\n[]\n", {"cut", "message []", "end"}},
      {std::string(kMiB2 + 1, 'a') + "\xc3\xa9\n", {"cut", "end"}},
      {"ok\n{\"a\":\"\xff\"}\n", {"text ok", "error ACP output is not UTF-8: invalid UTF-8 sequence at byte 6"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames_of(c.bytes), c.expected) << c.bytes.substr(0, 40);
}

TEST(AcpFraming, EncodeLimitsTheJsonTextNotTheLineFeed) {
  const json longest = std::string(kMiB2 - 2, 'a');
  auto line = encode(longest);
  ASSERT_TRUE(line) << line.error().full_message();
  EXPECT_EQ(line->size(), kMiB2 + 1);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(encode(json{{"b", 1}, {"a", "x y"}}).value(), "{\"a\":\"x y\",\"b\":1}\n");

  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  auto too_long = write_message(pipe->write.get(), std::string(kMiB2 - 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full_message(), "ACP message exceeds 2 MiB");
  ASSERT_TRUE(write_message(pipe->write.get(), json::array()));
  pipe->write.reset();
  EXPECT_EQ(util::read_all(pipe->read.get()).value(), "[]\n");
}

TEST(AcpFraming, WritingToAGoneAgentIsAnErrorNotASignal) {
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  pipe->read.reset();
  auto written = write_message(pipe->write.get(), json::object());
  ASSERT_FALSE(written);
  ASSERT_NE(written.error().io_error(), nullptr);
  EXPECT_EQ(written.error().io_error()->os_code, EPIPE);
}

}  // namespace
}  // namespace corvandel::acp
