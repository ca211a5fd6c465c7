/*
 * Checks reading a file by lines in three forms: the first line under a byte limit, all lines from
 * the start, and lines from the end. The fixed cases compare with literal strings, while the
 * backward reader is compared with util::LineReader, so both directions have to agree on where a
 * line is cut and what it holds. Each test writes its input into its own temporary folder and
 * reads it back from disk.
 */
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/agents/adapters/lines.h"
#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters {
namespace {

namespace fs = std::filesystem;

// Opens the file anew for each call, so first_line starts at offset zero whatever an earlier case
// read.
std::optional<std::string> first_line_of(const corvandel::testing::TempDir& dir, const std::string& content, size_t limit) {
  auto path = dir / "f.jsonl";
  corvandel::testing::write_file(path, content);
  auto fd = util::open_fd(path.c_str(), O_RDONLY);
  EXPECT_TRUE(fd);
  return first_line(fd->get(), limit);
}

TEST(Lines, FirstLineReadsLikeTheUtilityButStopsEarly) {
  corvandel::testing::TempDir dir;
  struct Case {
    std::string content;
    size_t limit;
    std::optional<std::string> line;
  };
  // The limit counts the line without its feed: "abcd" fits a limit of 4 with or without one,
  // while "abcde" gives no line at all rather than a cut one. Both carriage returns before the
  // feed go, and the byte 0xFF, which cannot occur in UTF-8, becomes U+FFFD.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd\nrest", 4, "abcd"},
      {"abcd", 4, "abcd"},
      {"abcde", 4, std::nullopt},
      {"abcde\n", 4, std::nullopt},
      {"ab\r\r\nx", 8, "ab"},
      {"a\xff" "b\n", 8, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_of(dir, c.content, c.limit), c.line) << c.content;
}

TEST(Lines, WholeFileLinesKeepEmptyOnesAndTheLastWithoutFeed) {
  corvandel::testing::TempDir dir;
  // A line longer than the read buffer stays whole.
  std::string long_line(200'000, 'L');
  corvandel::testing::write_file(dir / "t.jsonl", "a\r\n\n" + long_line + "\nlast");
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_line(dir / "t.jsonl", [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", long_line, "last"}));
  EXPECT_FALSE(for_each_line(dir / "missing", [](std::string_view) {}));
}

// The lines util::LineReader gives, forward, and those LastLines gives,
// put back in order.
struct BothWays {
  std::vector<std::string> forward;
  std::vector<std::string> backward;
};

BothWays both_ways(const fs::path& file, size_t limit) {
  BothWays lines;
  auto fd = util::open_fd(file.c_str(), O_RDONLY);
  EXPECT_TRUE(fd);
  util::LineReader reader(fd->get(), limit);
  while (auto line = reader.next().value()) lines.forward.emplace_back(line->text);
  // LastLines shares the descriptor that reader has just run through, and gets the file size to
  // find the end by.
  LastLines last(fd->get(), fs::file_size(file), limit);
  while (auto line = last.previous().value()) lines.backward.emplace_back(*line);
  std::reverse(lines.backward.begin(), lines.backward.end());
  return lines;
}

TEST(Lines, LastLinesAreTheForwardLinesFromTheEnd) {
  corvandel::testing::TempDir dir;
  const std::string block(64 * 1024, 'b');
  struct Case {
    const char* name;
    std::string content;
    size_t limit;
  };
  // The long cases use pieces of 65,536 bytes: three of them make a line of 196,608, over the
  // limit of 100,000. In the character case the limit of 8 falls between the two bytes that follow
  // seven digits.
  const Case cases[] = {
      {"empty", "", 8},
      {"one line feed", "\n", 8},
      {"no final line feed", "a\n\nb", 8},
      {"carriage returns", "a\r\n\r\nb\r", 8},
      {"a line of the limit and its carriage return", "01234567\r\n012345678\r\nx", 8},
      {"cut lines, first and last", "0123456789\nab\nabcdefghijk", 8},
      {"a cut inside a character", "1234567\xC3\xA9\nz", 8},
      {"lines across blocks", block + "\n" + block + "\r\n" + block.substr(7) + "\nend\n", 200'000},
      {"a line over the limit across blocks", "head\n" + block + block + block + "\ntail", 100'000},
      {"a cut line that starts the file", block + block + "\ntail", 1000},
  };
  for (const Case& c : cases) {
    corvandel::testing::write_file(dir / "t.jsonl", c.content);
    BothWays lines = both_ways(dir / "t.jsonl", c.limit);
    EXPECT_EQ(lines.backward, lines.forward) << c.name;
  }
  // Read from its end, a file holds its lines back to the first.
  corvandel::testing::write_file(dir / "t.jsonl", "first\nsecond\nthird\n");
  std::vector<std::string> seen;
  // A true return stops the walk, so "first" is not handed over after the two later lines.
  ASSERT_TRUE(for_each_line_backward(dir / "t.jsonl", [&](std::string_view line) {
    seen.emplace_back(line);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"third", "second"}));
}

}  // namespace
}  // namespace corvandel::adapters
