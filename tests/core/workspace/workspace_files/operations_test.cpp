/*
 * Checks the file manager operations on a project: locating an entry, creating a folder, renaming
 * and moving to the Trash. Inspecting an entry gives a revision, and renaming or trashing needs
 * that revision to match the entry as it is now. The fixture replaces the system Trash with a
 * function that records each item and moves it to a folder beside the project. Refusals are
 * compared by exact message, often followed by a look at the disk to confirm that nothing moved.
 */
#include "core/workspace/workspace_files/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/gate/gate.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_files::operations {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

constexpr const char* kBadPath = "Use a project-relative path outside .git";
constexpr const char* kStale = "This item changed on disk. Refresh and review the operation again";

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    // A stand-in Trash: a folder beside the project.
    set_trash([this](const fs::path& item) -> Result<void> {
      trashed_.push_back(item);
      fs::create_directories(dir_.path() / "trash");
      // The target is in the same temporary directory as the project, so a plain rename is enough.
      // It keeps the last part of the name, which the tests use to find the item again.
      fs::rename(item, dir_.path() / "trash" / item.filename());
      return {};
    });
  }
  // The function set above holds a pointer to this fixture, so it has to be removed before the
  // fixture is destroyed.
  void TearDown() override { set_trash(nullptr); }

  fs::path root() const { return dir_.path() / "project"; }
  // Reads the revision at the moment of the call and throws if the entry cannot be inspected, so
  // use it only on entries that exist.
  std::string revision(const std::string& relative) { return inspect(root(), relative).value().revision; }
  // Gives "ok" or the error text for a Result of any type, so calls returning different values can
  // share one comparison.
  template <class T>
  static std::string message(const Result<T>& result) {
    return result ? "ok" : result.error().message();
  }

  TempDir dir_;
  std::vector<fs::path> trashed_;
};

TEST_F(Operations, LocationChecksThePathText) {
  write_file(root() / "a/b.txt", "x");
  std::string longest;
  while (longest.size() < 4096) longest += longest.empty() ? "n" : "/n";
  // The loop grows by two from one character, so it ends at 4097. Cutting to 4096 leaves a slash
  // at the end, which is replaced because a trailing slash is refused for another reason. The one-
  // and two-letter parts stay below the system's limit for a single name.
  longest.resize(4096);
  if (longest.back() == '/') longest.back() = 'm';
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a/b.txt", "ok"},
      {"a", "ok"},
      {"", kBadPath},
      {"a/../a/b.txt", kBadPath},
      {"./a/b.txt", kBadPath},
      {"/a/b.txt", kBadPath},
      {"a//b.txt", kBadPath},
      {"a/", kBadPath},
      {"a/.", kBadPath},
      {".GIT/config", kBadPath},
      {"a/.git", kBadPath},
      {std::string("a\0b", 3), kBadPath},
      {std::string(4097, 'n'), kBadPath},
      {longest, "File or parent folder is unavailable"},  // passes the text rules
      {"a/b.txt/c", "Choose a regular file or folder"},
      {"missing/c", "File or parent folder is unavailable"},
  };
  // With false as the last argument the entry itself must exist. With true, as in the next check,
  // the last part may be missing, but never its parent.
  for (const Case& c : cases) EXPECT_EQ(message(location(root(), c.path, false)), c.expected) << c.path;
  EXPECT_EQ(message(location(root(), "a/new", true)), "ok");
  EXPECT_EQ(message(location(root(), "a/new/deeper", true)), "File or parent folder is unavailable");
  // The root of the file system is refused as a project, even though the entry below it exists.
  EXPECT_EQ(message(location(fs::path("/"), "etc", false)), "Choose a project folder");
  EXPECT_EQ(message(location(dir_.path() / "gone", "a", false)), "Project is unavailable");
}

TEST_F(Operations, LinksAreManagedInTheFileManager) {
  write_file(root() / "real/file.txt", "x");
  fs::create_symlink("real", root() / "linked");
  fs::create_symlink("real/file.txt", root() / "file_link");
  // A named pipe is neither a regular file nor a folder. It is refused by its type, with a
  // different message from links.
  mkfifo((root() / "fifo").c_str(), 0600);
  const std::string refusal = "Linked files and folders must be managed in the file manager";
  // The link is in the middle of the path and its target is inside the project. Links are refused
  // at any position, not just as the last part.
  EXPECT_EQ(message(inspect(root(), "linked/file.txt")), refusal);
  EXPECT_EQ(message(inspect(root(), "file_link")), refusal);
  EXPECT_EQ(message(inspect(root(), "linked")), refusal);
  EXPECT_EQ(message(inspect(root(), "fifo")), "Choose a regular file or folder");
}

TEST_F(Operations, RevisionsFollowTheEntry) {
  write_file(root() / "f.txt", "one");
  const EntryState first = inspect(root(), "f.txt").value();
  EXPECT_FALSE(first.is_directory);
  ASSERT_EQ(first.revision.size(), 16u);
  EXPECT_EQ(first.revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Inspecting twice without a change must give the same value, or an operation could never match
  // the revision it was given.
  EXPECT_EQ(revision("f.txt"), first.revision);
  {
    // The temporary stream is closed at the end of the statement, so the added byte is written
    // before the next inspection.
    std::ofstream(root() / "f.txt", std::ios::app) << "!";
  }
  const std::string appended = revision("f.txt");
  EXPECT_NE(appended, first.revision);
  ::chmod((root() / "f.txt").c_str(), 0600);  // a status change alone
  // chmod changes neither the content nor the modification time, so a revision built from those
  // alone would stay the same here.
  EXPECT_NE(revision("f.txt"), appended);

  nlohmann::ordered_json json = inspect(root(), "f.txt").value();
  EXPECT_EQ(json.dump(), R"({"path":"f.txt","isDirectory":false,"revision":")" + revision("f.txt") + R"("})");
}

TEST_F(Operations, CreatesOneFolder) {
  auto created = create_folder(root(), "new");
  ASSERT_TRUE(created) << created.error().full_message();
  EXPECT_TRUE(created->is_directory);
  EXPECT_TRUE(fs::is_directory(root() / "new"));
  // An existing folder is an error rather than a success, so the caller knows that it did not
  // create it.
  EXPECT_EQ(message(create_folder(root(), "new")), "Folder already exists or could not be created");
  EXPECT_EQ(message(create_folder(root(), "absent/child")), "File or parent folder is unavailable");
}

TEST_F(Operations, RenamesWithoutReplacingAnything) {
  write_file(root() / "a.txt", "a");
  write_file(root() / "b.txt", "b");
  write_file(root() / "dir/inner.txt", "i");

  EXPECT_EQ(message(rename(root(), "a.txt", "a.txt", revision("a.txt"))), "Choose a different name or folder");
  // The new place would be below the folder being moved, which has no valid result on disk.
  EXPECT_EQ(message(rename(root(), "dir", "dir/sub", revision("dir"))), "A folder cannot be moved inside itself");
  // A plain rename on POSIX systems silently replaces an existing file, so both contents are
  // checked afterwards.
  EXPECT_EQ(message(rename(root(), "a.txt", "b.txt", revision("a.txt"))),
            "Destination exists or item could not be renamed");
  EXPECT_EQ(read_file(root() / "a.txt"), "a");
  EXPECT_EQ(read_file(root() / "b.txt"), "b");

  // The check for moving a folder into itself has to compare whole path parts. Comparing leading
  // text alone would wrongly refuse dir2.
  auto moved = rename(root(), "dir", "dir2", revision("dir"));  // a sibling that begins with its name
  ASSERT_TRUE(moved) << moved.error().full_message();
  EXPECT_TRUE(moved->is_directory);
  EXPECT_EQ(read_file(root() / "dir2/inner.txt"), "i");
  ASSERT_TRUE(rename(root(), "a.txt", "dir2/a.txt", revision("a.txt")));
  EXPECT_EQ(read_file(root() / "dir2/a.txt"), "a");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
}

TEST_F(Operations, StaleRevisionsChangeNothing) {
  write_file(root() / "f.txt", "one");
  // Taken before the file is changed, as if the user had looked at it and something else then
  // wrote to it.
  const std::string reviewed = revision("f.txt");
  {
    std::ofstream(root() / "f.txt", std::ios::app) << "two";
  }
  EXPECT_EQ(message(rename(root(), "f.txt", "g.txt", reviewed)), kStale);
  EXPECT_EQ(message(move_to_trash(root(), "f.txt", reviewed)), kStale);
  // Text that was never a revision gets the same answer as an outdated one, so callers need no
  // separate case.
  EXPECT_EQ(message(move_to_trash(root(), "f.txt", "not a revision")), kStale);
  EXPECT_EQ(read_file(root() / "f.txt"), "onetwo");
  EXPECT_FALSE(fs::exists(root() / "g.txt"));
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(Operations, TrashMovesTheReviewedEntryOnly) {
  write_file(root() / "old/f.txt", "x");
  ASSERT_TRUE(move_to_trash(root(), "old", revision("old")));
  ASSERT_EQ(trashed_.size(), 1u);
  // The function receives the resolved absolute path, so the project folder is resolved before
  // comparing.
  EXPECT_EQ(trashed_[0], fs::canonical(root()) / "old");
  EXPECT_TRUE(fs::exists(dir_.path() / "trash/old/f.txt"));

  write_file(root() / "kept.txt", "x");
  set_trash([](const fs::path&) -> Result<void> { return fail("the Trash is full"); });
  auto refused = move_to_trash(root(), "kept.txt", revision("kept.txt"));
  // The caller gets one fixed message that says the item still exists, while the actual cause
  // stays available as the root of the error.
  EXPECT_EQ(message(refused), "Could not move this item to the system Trash; it has not been permanently deleted");
  EXPECT_EQ(refused.error().root_message(), "the Trash is full");
  EXPECT_TRUE(fs::exists(root() / "kept.txt"));
  // With no function set, the move must fail and leave the file in place; it must not fall back to
  // deleting it.
  set_trash(nullptr);
  EXPECT_EQ(message(move_to_trash(root(), "kept.txt", revision("kept.txt"))),
            "Could not move this item to the system Trash; it has not been permanently deleted");
  EXPECT_TRUE(fs::exists(root() / "kept.txt"));
}

TEST_F(Operations, TheGateFileIsLeftAloneDuringAGateRun) {
  write_file(root() / ".corvandel/gate.json", "{}");
  write_file(root() / "other.json", "{}");
  // The run stays registered until it is removed by name below, so the refusals in between come
  // from the run and not from the revisions, which are current.
  ASSERT_TRUE(gate::begin_run("operations-test", root(), root()));
  const std::string refusal = "The quality gate file cannot be edited while a run is in progress";
  EXPECT_EQ(message(move_to_trash(root(), ".corvandel/gate.json", revision(".corvandel/gate.json"))), refusal);
  EXPECT_EQ(message(rename(root(), ".corvandel/gate.json", "g.json", revision(".corvandel/gate.json"))), refusal);
  // The gate file is the destination here, not the source. Without this check a rename could put
  // another file in its place during the run.
  EXPECT_EQ(message(rename(root(), "other.json", ".corvandel/gate.json", revision("other.json"))), refusal);
  gate::remove_run("operations-test");
  EXPECT_TRUE(fs::exists(root() / ".corvandel/gate.json"));
  // The same rename that was refused above succeeds once the run is gone, which shows that the
  // refused calls left the file usable.
  EXPECT_TRUE(rename(root(), ".corvandel/gate.json", "g.json", revision(".corvandel/gate.json")));
}

}  // namespace
}  // namespace corvandel::workspace_files::operations
