/*
 * Checks a directory handle that opens, atomically writes, renames and makes subfolders by bare
 * name inside a folder it already holds open. The fixture opens a new folder under a temporary
 * directory for each test, and the tests then compare what the handle reports with what plain
 * filesystem calls find on disk. Many tests are about refusal: a bad name, a link or a folder in
 * the way must give an error and leave listings and contents as they were. Two helpers sort those
 * errors, one by the system's error number and one by the library's own invalid-storage message.
 */
#include "core/dot/storage/memory_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::storage::memory_dir {
namespace {

using corvandel::testing::mode_of;

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Gives nullopt both for an error that is not an I/O error and for one without a system code, so a
// comparison with an errno value just fails instead of reading through null.
std::optional<int> os_code(const Error& error) {
  const IoError* io = error.io_error();
  return io == nullptr ? std::nullopt : io->os_code;
}

// Both the kind and the exact message must match, so another I/O error of the same kind does not
// pass for this refusal.
bool invalid_storage(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::InvalidInput && error.message() == kInvalidMemoryStorage;
}

// The caller's UniqueFd keeps ownership, since only the raw number is handed on. A failed read is
// recorded and gives an empty string, so the test still reaches its own comparison.
std::string read_fd(const util::UniqueFd& fd) {
  auto bytes = util::read_all(fd.get());
  EXPECT_TRUE(bytes) << bytes.error().full_message();
  return bytes ? *bytes : std::string();
}

class MemoryDirTest : public ::testing::Test {
 protected:
  // The folder must exist before it is opened. A fatal failure here makes the framework skip the
  // test body, so the tests can use dir_ without checking it.
  void SetUp() override {
    fs::create_directory(tmp_ / "dir");
    auto opened = MemoryDirectory::open(path());
    ASSERT_TRUE(opened) << opened.error().full_message();
    dir_ = *opened;
  }
  fs::path path() const { return tmp_ / "dir"; }

  // Declared before dir_, because members are destroyed in reverse: the handle is released before
  // the temporary directory goes.
  TempDir tmp_;
  MemoryDirectoryHandle dir_;
};

TEST_F(MemoryDirTest, NamesThatAreNotOnePlainComponentAreRefusedBeforeAnythingIsTouched) {
  corvandel::testing::write_file(tmp_ / "outside.md", "outside\n");
  corvandel::testing::write_file(path() / "memory.md", "inside\n");
  // The length 11 counts nine characters of "memory.md", the NUL and the "x". Without it the
  // string would end at the NUL and be a valid name.
  const std::string names[] = {
      "", ".", "..", "../outside.md", (tmp_ / "outside.md").string(), "sub/memory.md", "memory.md/",
      std::string("memory.md\0x", 11),
  };
  for (const std::string& name : names) {
    // Two of these modes may create a file, so a name that slipped through would also show up in
    // the listings at the end.
    for (MemoryFileMode mode : {MemoryFileMode::Read, MemoryFileMode::ReadWriteCreate, MemoryFileMode::CreateNew}) {
      auto opened = dir_->open_file(name, mode);
      ASSERT_FALSE(opened) << name;
      EXPECT_TRUE(invalid_storage(opened.error())) << name << ": " << opened.error().full_message();
    }
    auto written = dir_->write_atomic(name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_TRUE(invalid_storage(written.error())) << name << ": " << written.error().full_message();
    auto child = dir_->child(name, true);
    ASSERT_FALSE(child) << name;
    EXPECT_TRUE(invalid_storage(child.error())) << name << ": " << child.error().full_message();
    auto moved_from = dir_->rename_regular(name, "moved.md");
    ASSERT_FALSE(moved_from) << name;
    // The source exists here, so the refusal has to come from the target name.
    auto moved_to = dir_->rename_regular("memory.md", name);
    ASSERT_FALSE(moved_to) << name;
    EXPECT_TRUE(invalid_storage(moved_to.error())) << name << ": " << moved_to.error().full_message();
  }
  // The parent is listed too, because "../outside.md" and the absolute path would take effect
  // there and not in the opened folder.
  EXPECT_EQ(entries(path()), std::set<std::string>{"memory.md"});
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"dir", "outside.md"}));
  EXPECT_EQ(corvandel::testing::read_file(tmp_ / "outside.md"), "outside\n");
  EXPECT_EQ(corvandel::testing::read_file(path() / "memory.md"), "inside\n");
}

// The link leads to a readable regular file, so an open that followed it would succeed; ELOOP
// shows that the link itself was met and refused.
TEST_F(MemoryDirTest, SymbolicLinkNamedLikeTheFileIsNeitherFollowedNorReplaced) {
  corvandel::testing::write_file(tmp_ / "target.md", "target\n");
  corvandel::testing::write_file(path() / "other.md", "other\n");
  fs::create_symlink(tmp_ / "target.md", path() / "memory.md");

  for (MemoryFileMode mode : {MemoryFileMode::Read, MemoryFileMode::ReadWriteCreate}) {
    auto opened = dir_->open_file("memory.md", mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(os_code(opened.error()), ELOOP) << opened.error().full_message();
  }
  EXPECT_FALSE(dir_->write_atomic("memory.md", "replaced\n"));
  // The link is tried first as the target and then as the source of a rename; neither may move it
  // or put a file in its place.
  EXPECT_FALSE(dir_->rename_regular("other.md", "memory.md"));
  EXPECT_FALSE(dir_->rename_regular("memory.md", "moved.md"));

  EXPECT_TRUE(fs::is_symlink(path() / "memory.md"));
  EXPECT_EQ(corvandel::testing::read_file(tmp_ / "target.md"), "target\n");
  EXPECT_EQ(corvandel::testing::read_file(path() / "other.md"), "other\n");
  EXPECT_EQ(entries(path()), (std::set<std::string>{"memory.md", "other.md"}));  // no temporary left
}

// Opening a FIFO for reading normally waits for a writer. None comes here, so an open that blocks
// would hang the test instead of failing it.
TEST_F(MemoryDirTest, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  fs::create_directory(path() / "folder");
  ASSERT_EQ(::mkfifo((path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo"}) {
    auto opened = dir_->open_file(name, MemoryFileMode::Read);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(invalid_storage(opened.error())) << name << ": " << opened.error().full_message();
  }
}

TEST_F(MemoryDirTest, WriteAtomicOntoAFolderFailsAndLeavesNoTemporaryFile) {
  fs::create_directory(path() / "memory.md");
  // With a file inside, the folder's survival can be checked by content and not only by its name.
  corvandel::testing::write_file(path() / "memory.md" / "inner", "kept\n");

  auto written = dir_->write_atomic("memory.md", "text\n");
  ASSERT_FALSE(written);
  EXPECT_TRUE(invalid_storage(written.error())) << written.error().full_message();
  EXPECT_TRUE(fs::is_directory(path() / "memory.md"));
  EXPECT_EQ(corvandel::testing::read_file(path() / "memory.md" / "inner"), "kept\n");
  EXPECT_EQ(entries(path()), std::set<std::string>{"memory.md"});
}

TEST_F(MemoryDirTest, WriteAtomicCreatesPrivateFilesAndReplacesUnderAnOpenReader) {
  ASSERT_TRUE(dir_->write_atomic("memory.md", "first\n"));
  EXPECT_EQ(mode_of(path() / "memory.md"), 0600u);
  EXPECT_EQ(corvandel::testing::read_file(path() / "memory.md"), "first\n");

  // This reader is opened before the second write and must go on seeing "first". That holds only
  // if the write puts a new file under the name; truncating the old file in place would change
  // what the reader gets.
  auto reader = dir_->open_file("memory.md", MemoryFileMode::Read);
  ASSERT_TRUE(reader) << reader.error().full_message();
  ASSERT_TRUE(dir_->write_atomic("memory.md", "second\n"));
  EXPECT_EQ(read_fd(*reader), "first\n");
  EXPECT_EQ(corvandel::testing::read_file(path() / "memory.md"), "second\n");
  EXPECT_EQ(entries(path()), std::set<std::string>{"memory.md"});
}

TEST_F(MemoryDirTest, RenameRegularReplacesARegularTargetButNoFolder) {
  corvandel::testing::write_file(path() / "a", "a\n");
  corvandel::testing::write_file(path() / "b", "b\n");
  ASSERT_TRUE(dir_->rename_regular("a", "b"));
  EXPECT_EQ(entries(path()), std::set<std::string>{"b"});
  EXPECT_EQ(corvandel::testing::read_file(path() / "b"), "a\n");

  // The first rename moved "a" away, so the source is now missing, which must be reported as
  // NotFound and not as invalid storage.
  auto missing = dir_->rename_regular("a", "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind, IoKind::NotFound);

  fs::create_directory(path() / "folder");
  auto onto_folder = dir_->rename_regular("b", "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(invalid_storage(onto_folder.error())) << onto_folder.error().full_message();
  EXPECT_EQ(corvandel::testing::read_file(path() / "b"), "a\n");
  EXPECT_TRUE(fs::is_empty(path() / "folder"));
}

TEST_F(MemoryDirTest, ChildWithCreateMakesAPrivateFolderOnceAndOpensItAfterwards) {
  auto created = dir_->child(".corvandel", true);
  ASSERT_TRUE(created) << created.error().full_message();
  EXPECT_EQ(mode_of(path() / ".corvandel"), 0700u);
  ASSERT_TRUE((*created)->write_atomic("memory.md", "x\n"));

  // Asking to create a folder that is already there must open it. Reading back the file written
  // through the first handle shows that both handles reach the same folder.
  auto again = dir_->child(".corvandel", true);
  ASSERT_TRUE(again) << again.error().full_message();
  auto file = (*again)->open_file("memory.md", MemoryFileMode::Read);
  ASSERT_TRUE(file) << file.error().full_message();
  EXPECT_EQ(read_fd(*file), "x\n");

  auto missing = dir_->child("missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(path() / "missing"));

  corvandel::testing::write_file(path() / "plain", "");
  // Even with creation allowed, a regular file of that name is neither replaced nor opened as a
  // folder.
  auto not_folder = dir_->child("plain", true);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(os_code(not_folder.error()), ENOTDIR);
}

TEST_F(MemoryDirTest, OpenRefusesALinkAsTheFinalComponent) {
  fs::create_directory_symlink(path(), tmp_ / "link");
  auto opened = MemoryDirectory::open(tmp_ / "link");
  ASSERT_FALSE(opened);
  // Linux says ENOTDIR when O_DIRECTORY meets a link it may not follow.
  EXPECT_TRUE(os_code(opened.error()) == ELOOP || os_code(opened.error()) == ENOTDIR)
      << opened.error().full_message();
  EXPECT_TRUE(MemoryDirectory::open(tmp_ / "link" / ".."));  // earlier components resolve normally
}

TEST_F(MemoryDirTest, OperationsStayInTheOpenedFolderAfterItsPathIsRenamed) {
  fs::rename(path(), tmp_ / "moved");
  // A new folder now stands at the old path. A handle that looked its path up again would write
  // there, so it must stay empty while the file lands in "moved".
  fs::create_directory(path());
  ASSERT_TRUE(dir_->write_atomic("memory.md", "here\n"));
  EXPECT_EQ(corvandel::testing::read_file(tmp_ / "moved" / "memory.md"), "here\n");
  EXPECT_TRUE(fs::is_empty(path()));
}

TEST_F(MemoryDirTest, DroppingTheLastCopyClosesTheDescriptorOnce) {
  // The number is noted now, since it is needed after both handles are gone. While the copy lives,
  // fcntl must still find the descriptor open.
  int fd = dir_->descriptor();
  MemoryDirectoryHandle copy = dir_;
  dir_.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(copy->write_atomic("memory.md", "x\n"));
  copy.reset();
  // Cleared so that EBADF can only come from the next fcntl. Nothing may open a file between the
  // last reset and that call, as the system could hand out the same number again.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(MemoryDirNames, UnixNameRefusesAnInnerNul) {
  EXPECT_EQ(*unix_name("memory.md"), "memory.md");
  // The length 3 keeps the NUL and the "b"; otherwise the name would be a plain "a".
  auto refused = unix_name(std::string("a\0b", 3));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(invalid_storage(refused.error()));
}

}  // namespace
}  // namespace corvandel::dot::storage::memory_dir
