/*
 * Checks that a file read backwards in blocks gives the same lines as a forward reader, last
 * first. Each case is written to a file and read with three block sizes, so line ends fall at
 * different places within the blocks.
 */
#include "core/base/util/lines_from_end.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "core/base/util/read_file.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Takes the size from the open descriptor and copies each line out until previous() gives none.
std::vector<std::string> backwards(const std::filesystem::path& file, std::size_t block) {
  UniqueFd fd = open_regular(file).value();
  LinesFromEnd lines(fd.get(), static_cast<std::uint64_t>(regular_status(fd.get())->st_size), block);
  std::vector<std::string> out;
  while (auto line = lines.previous().value()) out.emplace_back(*line);
  EXPECT_FALSE(lines.previous().value()) << "a reader that reached the first line stays there";
  return out;
}

// The lines a forward reader cuts, last first, whatever the block: one byte
// (every line spans blocks), a few, and more than the file.
TEST(LinesFromEnd, GivesTheForwardLinesLastFirstWhateverTheBlock) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string long_line(300, 'x');
  // A final line feed ends the last line and adds no empty one, so "\n" is one empty line and ""
  // is none. A carriage return stays part of its line.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nbc", {"bc", "a"}},
      {"a\r\nbc\r\n", {"bc\r", "a\r"}},
      {"a\n\n\nb\n", {"b", "", "", "a"}},
      {"\nfirst empty\n", {"first empty", ""}},
      {"x\n" + long_line + "\ny\n", {"y", long_line, "x"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "log", c.text);
    for (std::size_t block : {1, 3, 64 * 1024}) {
      EXPECT_EQ(backwards(dir / "log", block), c.lines) << "block " << block << " of " << c.text;
    }
  }
}

}  // namespace
}  // namespace corvandel::util
