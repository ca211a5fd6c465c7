#include "core/base/util/lines.h"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

// A line as the tests spell it: a cut one carries a "[cut]" suffix.
std::string shown(const Line& line) { return std::string(line.text) + (line.cut ? "[cut]" : ""); }

std::vector<std::string> split(const std::vector<std::string_view>& chunks, std::size_t limit) {
  LineSplitter splitter(limit);
  std::vector<std::string> lines;
  for (std::string_view chunk : chunks) splitter.feed(chunk, [&](const Line& line) { lines.push_back(shown(line)); });
  if (auto last = splitter.finish()) lines.push_back(shown(*last));
  return lines;
}

std::vector<std::string_view> bytes_of(std::string_view text) {
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  return bytes;
}

// Each case whole in one chunk and again one byte at a time: where the
// chunks end never changes the lines.
TEST(LineSplitter, SplitsAndCutsTheSameWhateverTheChunks) {
  struct Case {
    std::string_view input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"12345678\n", {"12345678"}},
      {"123456789\n", {"12345678[cut]"}},
      {"12345678\r\n", {"12345678"}},
      {"123456789\r\n", {"12345678[cut]"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\nb\n\nc\n", {"a", "b", "", "c"}},
      {"123456789abcdef\nok\n", {"12345678[cut]", "ok"}},
      {"123456789abcdef", {"12345678[cut]"}},
      {"a\nbc", {"a", "bc"}},
      {"12345678\r", {"12345678"}},
      {"123456789", {"12345678[cut]"}},
      {"1234567\xC3\xA9\nnext\n", {"1234567[cut]", "next"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split({c.input}, 8), c.lines) << c.input;
    EXPECT_EQ(split(bytes_of(c.input), 8), c.lines) << c.input;
  }
  EXPECT_EQ(split({"1234", "5678", "9abc", "def\nok\n"}, 8), (std::vector<std::string>{"12345678[cut]", "ok"}));
}

// Hundreds of megabytes without a line feed: one cut line, told at once,
// and never more than the limit held.
TEST(LineSplitter, AnEndlessLineIsNeverHeldWhole) {
  const std::string mebibyte(1024 * 1024, 'x');
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::size_t most_held = 0;
  for (int i = 0; i < 300; ++i) {
    splitter.feed(mebibyte, [&](const Line& line) {
      const bool all_x = line.text.find_first_not_of('x') == std::string_view::npos;
      lines.push_back(std::to_string(line.text.size()) + (all_x ? " x" : " other") + (line.cut ? " cut" : ""));
    });
    most_held = std::max(most_held, splitter.held());
  }
  EXPECT_EQ(lines, std::vector<std::string>{std::to_string(kMaxLineBytes) + " x cut"});
  EXPECT_LE(most_held, kMaxLineBytes + 1);

  std::vector<std::string> after;
  splitter.feed("xx\nafter\n", [&](const Line& line) { after.push_back(shown(line)); });
  EXPECT_EQ(after, std::vector<std::string>{"after"});
}

// The reader over a stream: a long line written in many pieces, then a
// normal line and the end.
TEST(LineReader, ReadsOnAfterACutLineToTheEnd) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  std::thread writer([&writing] {
    const std::string piece(64 * 1024, 'y');
    for (int i = 0; i < 80; ++i) (void)write_all(writing.get(), piece.data(), piece.size());
    const std::string tail = "\nafter\r\n";
    (void)write_all(writing.get(), tail.data(), tail.size());
    writing.reset();
  });
  LineReader reader(std::move(reading));
  std::vector<std::string> lines;
  Result<std::optional<Line>> line = reader.next();
  for (; line && *line; line = reader.next()) {
    lines.push_back((*line)->cut ? "cut " + std::to_string((*line)->text.size()) : std::string((*line)->text));
  }
  writer.join();
  ASSERT_TRUE(line) << line.error().full_message();
  EXPECT_EQ(lines, (std::vector<std::string>{"cut " + std::to_string(kMaxLineBytes), "after"}));
}

}  // namespace
}  // namespace corvandel::util
