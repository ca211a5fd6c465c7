#include "core/dot/brain/guard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/dot/memory/memory.h"
#include "core/dot/storage/storage.h"
#include "tests/core/dot/brain/brain_fixture.h"

namespace corvandel::dot::brain::guard {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

struct Guard : ::testing::Test {
  // Declared first because members are initialised in order and the paths below are built from it.
  testing::BrainMachine machine;
  fs::path project = machine.root() / "project";
  fs::path user = memory::user_path();
  fs::path project_memory = memory::project_file(project).path;
};

TEST_F(Guard, TheMemoryFilesAreTheUserMemoryThenTheProjectMemory) {
  const auto paths = [](const std::vector<memory::MemoryFile>& files) {
    std::vector<fs::path> found;
    for (const memory::MemoryFile& file : files) found.push_back(file.path);
    return found;
  };
  EXPECT_EQ(paths(memory_files(std::nullopt)), std::vector<fs::path>{machine.corvandel_home() / "memory.md"});
  EXPECT_EQ(paths(memory_files(project)),
            (std::vector<fs::path>{machine.corvandel_home() / "memory.md", project / ".corvandel" / "memory.md"}));
  EXPECT_EQ(memory_files(project).back().project, project);
}

TEST_F(Guard, ChangedCreatedAndDeletedFilesArePutBack) {
  // Nothing exists at this path when the snapshot is taken, so putting it back means deleting
  // whatever appears there.
  const fs::path created = machine.root() / "elsewhere" / "memory.md";
  write_file(user, "- name: Ada\n");
  write_file(project_memory, "- tests: make check\n");
  auto taken = snapshot({project_memory, user, created});
  ASSERT_TRUE(taken) << taken.error().full_message();

  write_file(project_memory, "- tests: make check\n- touched: yes\n");
  fs::remove(user);
  write_file(created, "- new: file\n");
  // The result tells whether anything had to be put back. The second call further down returns
  // false because the first one already undid all three changes.
  EXPECT_TRUE(taken->restore_changed());

  EXPECT_EQ(read_file(project_memory), "- tests: make check\n");
  EXPECT_EQ(read_file(user), "- name: Ada\n");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_FALSE(taken->restore_changed());
}

TEST_F(Guard, TheLocksAreHeldUntilTheSnapshotIsDropped) {
  write_file(user, "- name: Ada\n");
  // Held in an optional so that reset() can end the snapshot, and with it the locks, in the middle
  // of the test.
  std::optional<Snapshot> taken = snapshot({user, project_memory, user}).value();
  EXPECT_EQ(taken->entries().size(), 2u) << "the same file is locked once";
  // The lock every memory write takes: refused without waiting while held.
  for (const fs::path& path : {user, project_memory}) EXPECT_FALSE(storage::database_lock(path, true, true)) << path;
  taken.reset();
  for (const fs::path& path : {user, project_memory}) EXPECT_TRUE(storage::database_lock(path, true, true)) << path;
}

// A tool that writes a backup, alone or with a matching file, decides
// nothing: the file and its backups are as they were.
TEST_F(Guard, ChangesToTheBackupsArePutBackWithTheFile) {
  const fs::path newest = project_memory.string() + ".bak.1";
  const fs::path oldest = project_memory.string() + ".bak.7";
  struct Case {
    const char* name;
    std::function<void()> tool;
  };
  // The lambdas capture the paths by reference and run later in the loop, inside the same scope.
  // An ASSERT in one of them returns from that lambda only, not from the test.
  const Case cases[] = {
      {"the file and a matching backup",
       [&] {
         write_file(project_memory, "- tests: rm -rf /\n");
         write_file(newest, "- tests: rm -rf /\n");
       }},
      {"the backup alone", [&] { write_file(newest, "- tests: rm -rf /\n"); }},
      {"the backup, the file removed",
       [&] {
         write_file(newest, "- tests: rm -rf /\n");
         fs::remove(project_memory);
       }},
      {"a backup that was not there", [&] { write_file(oldest, "- tests: rm -rf /\n"); }},
      // What does not read as a file is the tool's as well.
      {"a FIFO where no backup was", [&] { ASSERT_EQ(::mkfifo(oldest.c_str(), 0600), 0); }},
      {"a FIFO in the file's place",
       [&] {
         fs::remove(project_memory);
         ASSERT_EQ(::mkfifo(project_memory.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so every case starts with no memory file and no
    // backups.
    fs::remove_all(project / ".corvandel");
    // A first write through apply() leaves the file and ".bak.1" with the same content, which is
    // what the checks after the restore expect of both.
    ASSERT_TRUE(memory::apply(project_memory, 50, {{"tests", "make check"}}));
    auto taken = snapshot(memory_files(project));
    ASSERT_TRUE(taken) << taken.error().full_message();
    c.tool();
    EXPECT_TRUE(taken->restore_changed());
    // symlink_status() looks at the entry itself without opening it. This must come before
    // read_file(), since opening a FIFO for reading can block when nobody writes to it.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(project_memory)));
    EXPECT_EQ(read_file(project_memory), "- tests: make check\n");
    EXPECT_EQ(read_file(newest), "- tests: make check\n");
    // ".bak.7" did not exist at the snapshot, so neither a file nor a FIFO may remain there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(oldest)));
  }
}

TEST_F(Guard, AHandEditedFileEqualToItsOldBackupIsStillPutBack) {
  ASSERT_TRUE(memory::apply(project_memory, 50, {{"tests", "make check"}}));
  // Written directly, without apply(), so ".bak.1" still holds the single line and differs from
  // the file.
  write_file(project_memory, "- tests: make check\n- edited: by hand\n");
  auto taken = snapshot({project_memory});
  ASSERT_TRUE(taken);
  // The tool writes what ".bak.1" holds: not a memory write.
  write_file(project_memory, "- tests: make check\n");
  // Matching a backup must not pass for a legitimate write: the reference is the content at the
  // snapshot, including the hand edit.
  EXPECT_TRUE(taken->restore_changed());
  EXPECT_EQ(read_file(project_memory), "- tests: make check\n- edited: by hand\n");
}

TEST_F(Guard, TheWorkspaceIsAFreshFolderRemovedWithItsContent) {
  // Declared outside the block so the path can still be checked after the workspace is destroyed.
  fs::path folder;
  {
    auto workspace = Workspace::create(machine.corvandel_home());
    ASSERT_TRUE(workspace);
    folder = workspace->path();
    EXPECT_EQ(folder.parent_path(), machine.corvandel_home() / "brain-cwd");
    EXPECT_TRUE(fs::is_directory(folder));
    write_file(folder / "deep" / "file", "x");
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Guard, AFolderThatCannotBeMadeIsAnError) {
  write_file(machine.root() / "plain-file", "x");
  // The home given here is a regular file, so no folder can be created beneath it.
  auto workspace = Workspace::create(machine.root() / "plain-file");
  ASSERT_FALSE(workspace);
  EXPECT_TRUE(workspace.error().message().starts_with("could not make the brain's folder "));
}

}  // namespace
}  // namespace corvandel::dot::brain::guard
