/*
 * Runs the file-writing functions on real files in temporary folders and judges them by what is
 * left on disk: the text, the permission bits and the number of folder entries, which gives away a
 * leftover temporary. The parameterised suite holds what the two atomic writes have in common, and
 * the later tests pin down where they differ, mainly over symlinks. The last tests cover temporary
 * names, the clearing of stale temporaries and the one writer whose mode follows the umask.
 */
#include "core/base/util/private_write.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/internal.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Counts direct children only, whatever their names, so a temporary shows up as one too many. A
// symlink counts as one entry even when its target is missing.
size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

using AtomicWrite = Result<void> (*)(const std::filesystem::path&, std::string_view);

class AtomicWrites : public ::testing::TestWithParam<AtomicWrite> {};

TEST_P(AtomicWrites, CreateAndReplaceLeavePrivateFileAndNoTemporary) {
  TempDir dir;
  // Neither folder exists yet, so the write has to create the whole parent chain itself.
  auto target = dir / "new" / "folders" / "settings.json";
  ASSERT_TRUE(GetParam()(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);

  // Starting from 0644 shows that a replacement ends up at 0600 and does not inherit the old
  // file's mode.
  write_file(dir / "shared.txt", "old", 0644);
  ASSERT_TRUE(GetParam()(dir / "shared.txt", "new"));
  EXPECT_EQ(read_file(dir / "shared.txt"), "new");
  EXPECT_EQ(mode_of(dir / "shared.txt"), 0600u);
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
  // The two entries are the folder "new" and shared.txt.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST_P(AtomicWrites, RootHasNoParent) {
  // In std::filesystem the parent of "/" is "/" itself, not an empty path, so testing for an empty
  // parent would not catch this case.
  auto result = GetParam()("/", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "path has no parent");
}

INSTANTIATE_TEST_SUITE_P(BothForms, AtomicWrites,
                         ::testing::Values(&atomic_write_private, &write_nofollow_atomic),
                         [](const auto& info) {
                           // Both writers have the same signature, so comparing the pointer is
                           // enough to tell which one a test name is for.
                           return std::string(info.param == &atomic_write_private ? "Plain" : "Nofollow");
                         });

TEST(PrivateWrite, ExclusiveCreationKeepsExistingFile) {
  TempDir dir;
  write_file(dir / "f", "keep");
  auto result = write_private(dir / "f", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(io_kind_name(result.error().io_error()->kind), "AlreadyExists");
  EXPECT_EQ(read_file(dir / "f"), "keep");
  ASSERT_TRUE(write_private(dir / "g", "x"));
  EXPECT_EQ(mode_of(dir / "g"), 0600u);
}

TEST(PrivateWrite, CreateOnceWritesOnlyTheFirstAndRefusesALinkedName) {
  TempDir dir;
  const auto path = dir.path() / "record.json";
  // True means this call created the file, false that the name was already taken.
  EXPECT_EQ(create_private_once(path, "first"), true);
  EXPECT_EQ(create_private_once(path, "second"), false);
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  const auto linked = dir.path() / "linked.json";
  // The link dangles on purpose: a write that followed it would create "elsewhere", which the
  // check below would then find.
  std::filesystem::create_symlink(dir.path() / "elsewhere", linked);
  EXPECT_EQ(create_private_once(linked, "x"), false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no sibling stays behind";
}

TEST(PrivateWrite, NofollowRefusesLinkedTargetAndParent) {
  TempDir dir;
  write_file(dir / "real.txt", "untouched");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  auto result = write_nofollow_atomic(dir / "link.txt", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refusing to write through symlink " + (dir / "link.txt").string());
  EXPECT_EQ(read_file(dir / "real.txt"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));

  std::filesystem::create_directories(dir / "realdir");
  // Here the file name is new and only its parent is a link. The error names the linked folder,
  // not the file, and the real folder stays empty, without even a temporary.
  std::filesystem::create_directory_symlink(dir / "realdir", dir / "linkdir");
  auto in_linked = write_nofollow_atomic(dir / "linkdir" / "f", "x");
  ASSERT_FALSE(in_linked);
  EXPECT_EQ(in_linked.error().message(), "refusing to write through symlink " + (dir / "linkdir").string());
  EXPECT_EQ(entries_in(dir / "realdir"), 0u);
}

TEST(PrivateWrite, PlainAtomicWriteReplacesTheLinkItself) {
  TempDir dir;
  write_file(dir / "real.txt", "untouched");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  // The same setup that the nofollow form refuses succeeds here: the name stops being a link and
  // becomes a regular file, while the link's old target keeps its text.
  ASSERT_TRUE(atomic_write_private(dir / "link.txt", "new"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "link.txt"), "new");
  EXPECT_EQ(read_file(dir / "real.txt"), "untouched");
}

TEST(PrivateWrite, FailedInstallRemovesTemporary) {
  TempDir dir;
  std::filesystem::create_directories(dir / "occupied" / "child");  // rename over a non-empty folder fails
  auto result = atomic_write_private(dir / "occupied", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not install " + (dir / "occupied").string());
  // Only "occupied" is counted, since its child lies one level deeper; a second entry would be the
  // temporary.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(PrivateWrite, TemporaryNameReplacesExtension) {
  auto name = [](const char* target) { return temporary_sibling(target).filename().string(); };
  // The name is the stem, a dot, a 36-character unique part and ".tmp": for settings.json that is
  // 13 + 36 = 49 characters.
  EXPECT_EQ(name("/x/settings.json").size(), std::string("settings..tmp").size() + 36);
  EXPECT_TRUE(name("/x/settings.json").starts_with("settings."));
  EXPECT_TRUE(name("/x/notes").starts_with("notes."));
  // Only the last extension gives way, so ".gz" goes and ".tar" stays.
  EXPECT_TRUE(name("/x/archive.tar.gz").starts_with("archive.tar."));
  EXPECT_TRUE(name("/x/archive.tar.gz").ends_with(".tmp"));
  // Staying in the target's folder keeps the final rename within one filesystem, where it can be
  // atomic.
  EXPECT_EQ(temporary_sibling("/x/a.json").parent_path(), "/x");
}

TEST(PrivateWrite, BareFileNameGoesToCurrentFolder) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto result = atomic_write_private("bare.txt", "x");
  // The working folder belongs to the whole process, so it is restored before the assertion: a
  // failed ASSERT returns at once and would leave later tests in the wrong folder.
  std::filesystem::current_path(old);
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(dir / "bare.txt"), "x");
}

// What a process killed while writing left: a temporary of the target a
// minute old or more goes at the next write; a newer one (another
// writer's), one of another target and a name that is not one of ours stay.
TEST(PrivateWrite, EveryReplacementClearsItsTargetsStaleTemporariesFirst) {
  using Write = std::function<Result<void>(const std::filesystem::path&)>;
  // The prefix is what a writer's temporaries for store.json begin with; it differs between
  // writers, so each case carries its own.
  struct Case {
    std::string name;
    std::string prefix;
    Write write;
  };
  const std::vector<Case> cases = {
      {"atomic_write_private", "store.", [](const auto& target) { return atomic_write_private(target, "new"); }},
      {"write_nofollow_atomic", "store.", [](const auto& target) { return write_nofollow_atomic(target, "new"); }},
      {"replace_private", "store.", [](const auto& target) { return replace_private(target, "new", "store"); }},
      {"replace_unseen", "store.", [](const auto& target) { return replace_unseen(target, "new", 0644); }},
      {"replace_store_file", "store-",
       [](const auto& target) { return replace_store_file(target, "store-", "new", "no folder"); }},
  };
  // Two minutes is safely past the one-minute limit, and the clock is the one file times are
  // measured in.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const Case& c : cases) {
    TempDir dir;
    const std::string uuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
    const auto stale = dir / (c.prefix + uuid + ".tmp");
    const auto fresh = dir / (c.prefix + "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d.tmp");
    const auto other = dir / ("other." + uuid + ".tmp");
    const auto unlike = dir / (c.prefix + "not-a-uuid.tmp");
    for (const auto& path : {stale, fresh, other, unlike}) write_file(path, "partial", 0600);
    // Ages are set after the writing, which would reset them. "other" and "unlike" are as old as
    // "stale", so only the prefix saves the one and the malformed unique part the other; "fresh"
    // is spared by its age alone.
    for (const auto& path : {stale, other, unlike}) std::filesystem::last_write_time(path, old);

    ASSERT_TRUE(c.write(dir / "store.json")) << c.name;
    EXPECT_EQ(read_file(dir / "store.json"), "new") << c.name;
    EXPECT_FALSE(std::filesystem::exists(stale)) << c.name;
    for (const auto& path : {fresh, other, unlike}) EXPECT_TRUE(std::filesystem::exists(path)) << c.name << path;
    // The four are store.json and the three spared files.
    EXPECT_EQ(entries_in(dir.path()), 4u) << c.name << ": no temporary of this write stays";
  }
}

TEST(PrivateWrite, ReplaceUnseenKeepsTheUmasksModeAndTheOperatingSystemsError) {
  TempDir dir;
  const auto target = dir / "gate.json";
  ASSERT_TRUE(replace_unseen(target, "one", 0644));
  ASSERT_TRUE(replace_unseen(target, "two", 0644));
  EXPECT_EQ(read_file(target), "two");
  // The umask can only be read by setting it, so it is put back straight away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 077, for example, 0644 becomes 0600; with 022 it stays 0644.
  EXPECT_EQ(mode_of(target), 0644u & ~static_cast<unsigned>(mask));
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // Unlike the atomic writes above, this one does not create a missing parent folder, and its
  // message is the system's bare text.
  auto missing = replace_unseen(dir / "absent" / "gate.json", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace corvandel::util
