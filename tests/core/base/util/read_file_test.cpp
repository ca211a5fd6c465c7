#include "core/base/util/read_file.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/util/paths.h"
#include "tests/support/endless_files.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::link_to_zero;
using corvandel::testing::TempDir;
using corvandel::testing::WaitingFifo;
using corvandel::testing::write_file;
namespace fs = std::filesystem;

constexpr std::size_t kLimit = 8;

// What a read gave: the bytes, "missing", or the error's whole text.
std::string outcome(const Result<std::optional<FileBytes>>& read) {
  if (!read) return read.error().full_message();
  if (!*read) return "missing";
  return (*read)->bytes;
}

// Whatever stands at a file's name, a read ends at once: with the bytes
// of a regular file within the limit, or an error that names the file.
TEST(ReadFile, ReadsOnlyARegularFileWithinItsLimit) {
  TempDir dir;
  write_file(dir / "plain", "12345678");
  write_file(dir / "over", "123456789");
  write_file(dir / "target", "linked");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directories(dir / "folder");
  link_to_zero(dir / "zero");
  WaitingFifo fifo(dir / "fifo");
  struct Case {
    std::string name;
    std::string outcome;  // a leading ": " stands for "could not read <file>: "
    Links links = Links::Follow;
  };
  const Case cases[] = {
      {"plain", "12345678"},
      {"over", ": is larger than 8 bytes"},
      {"missing", "missing"},
      {"link", "linked"},
      {"link", ": Too many levels of symbolic links", Links::Refuse},
      {"folder", ": is not a regular file"},
      {"fifo", ": is not a regular file"},
      {"zero", ": is not a regular file"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / c.name;
    std::string expected = c.outcome;
    if (expected.starts_with(": ")) expected = "could not read " + path_text(file) + expected;
    EXPECT_EQ(outcome(util::read_file(file, kLimit, c.links)), expected) << c.name;
  }
  auto refused = util::read_file(dir / "fifo", kLimit);
  EXPECT_TRUE(!refused && refused_as(refused.error(), FileRefusal::NotRegular));
  refused = util::read_file(dir / "over", kLimit);
  EXPECT_TRUE(!refused && refused_as(refused.error(), FileRefusal::TooLarge));
}

// A project's file is opened below the project's root, and what is not a
// regular file there is refused the same way.
TEST(ReadFile, BeneathARootTheSameChecksHold) {
  TempDir dir;
  write_file(dir / "project/.corvandel/state.json", "{}");
  WaitingFifo fifo(dir / "project/.corvandel/fifo.json");
  fs::create_symlink(dir / "project/.corvandel/state.json", dir / "project/linked.json");
  auto root = Beneath::open(dir / "project");
  ASSERT_TRUE(root);
  const fs::path base = root->path();
  EXPECT_EQ(outcome(read_file_beneath(*root, ".corvandel/state.json", kLimit)), "{}");
  EXPECT_EQ(outcome(read_file_beneath(*root, ".corvandel/none.json", kLimit)), "missing");
  EXPECT_EQ(outcome(read_file_beneath(*root, ".corvandel/fifo.json", kLimit)),
            "could not read " + path_text(base / ".corvandel/fifo.json") + ": is not a regular file");
  EXPECT_EQ(outcome(read_file_beneath(*root, "linked.json", kLimit)),
            "could not read " + path_text(base / "linked.json") + ": Too many levels of symbolic links");
}

// Readers of a file's head read no further than asked, and only a regular
// file.
TEST(ReadFile, HeadReadersRefuseWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "long", "first line\nsecond");
  link_to_zero(dir / "zero");
  WaitingFifo fifo(dir / "fifo");
  auto opened = open_regular(dir / "long");
  ASSERT_TRUE(opened);
  EXPECT_EQ(read_regular_prefix(opened->get(), 5).value_or("failed"), "first");
  for (const char* name : {"zero", "fifo"}) {
    auto refused = open_regular(dir / name);
    EXPECT_TRUE(!refused && refused_as(refused.error(), FileRefusal::NotRegular)) << name;
    EXPECT_EQ(read_prefix(dir / name, 5), std::nullopt) << name;
    EXPECT_EQ(read_first_line(dir / name, 5), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace corvandel::util
