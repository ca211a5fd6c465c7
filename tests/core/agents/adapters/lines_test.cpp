#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/agents/adapters/lines.h"
#include "core/base/util/fd.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters {
namespace {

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

}  // namespace
}  // namespace corvandel::adapters
