/*
 * Exercises file access confined to a project folder: opening, creating folders and replacing
 * files by paths relative to an open root. The fixture builds a project beside an outside folder,
 * with links leading out and within, and runs each test once per way of resolving. The
 * application's own storage is placed inside the project, so that its refusal can be tested too.
 */
#include "core/base/util/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Gives 0 when the error has no system code, which matches none of the errno values expected
// below.
int error_number(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code ? *io->os_code : 0;
}

std::size_t listed_entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Both ways of resolving: the kernel's openat2 and the O_NOFOLLOW walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch is not part of the fixture and outlives it, so TearDown sets it back to false for
    // tests that follow.
    beneath_internal::set_walk_only(GetParam());
    write_file(root() / "a/b.txt", "inside");
    write_file(outside() / "secret.txt", "outside");
    fs::create_directory_symlink(outside(), root() / "out");
    // This link stays inside the project, which lets the tests show that links are refused for
    // being links, not for where they lead.
    fs::create_symlink("b.txt", root() / "a/inner");
  }
  void TearDown() override { beneath_internal::set_walk_only(false); }
  fs::path root() const { return dir_.path() / "project"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  // Must be declared before home_, whose initializer calls dir_.path(); members are built in
  // declaration order.
  TempDir dir_;
  // Puts the application's own folder at project/own, which the fencing test relies on.
  ScopedEnv home_{"CORVANDEL_HOME", (dir_.path() / "project/own").string()};
};

TEST_P(BeneathTest, OpensOnlyBelowTheRootAndNeverThroughALink) {
  const Beneath project = Beneath::open(root()).value();
  EXPECT_EQ(read_all(project.open("a/b.txt", O_RDONLY).value().get()).value(), "inside");
  EXPECT_EQ(read_all(project.open("./a//b.txt", O_RDONLY).value().get()).value(), "inside");
  struct Case {
    const char* path;
    int code;
  };
  // A link gives ELOOP whether it is in the middle of the path or at its end. ".." gives EINVAL
  // even where the path would stay inside, as in a/../a/b.txt, and so does an absolute path.
  for (const Case& refused : {Case{"out/secret.txt", ELOOP}, Case{"a/inner", ELOOP}, Case{"out", ELOOP},
                              Case{"../outside/secret.txt", EINVAL}, Case{"a/../a/b.txt", EINVAL},
                              Case{"/etc/passwd", EINVAL}}) {
    auto opened = project.open(refused.path, O_RDONLY);
    ASSERT_FALSE(opened) << refused.path;
    EXPECT_EQ(error_number(opened.error()), refused.code) << refused.path;
  }
  EXPECT_FALSE(project.open("out/new.txt", O_WRONLY | O_CREAT, 0600));
  EXPECT_FALSE(project.make_folders("out/made", 0700));
  EXPECT_FALSE(project.open_parent("out/new.txt"));
  // The one entry is secret.txt, so the refused calls above created nothing behind the link.
  EXPECT_EQ(listed_entries(outside()), 1u);
}

TEST_P(BeneathTest, FencesOffCorvandelsOwnFoldersInsideTheProject) {
  write_file(root() / "own/control.token", "token");
  const Beneath project = Beneath::open(root()).value();
  // own/new.json does not exist, yet it gets the storage message too, not one about a missing
  // file.
  for (const char* path : {"own/control.token", "own", "./own/new.json"}) {
    auto opened = project.open(path, O_RDONLY);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message(), kOwnStorage) << path;
  }
  EXPECT_EQ(project.make_folders("own/x", 0700).error().message(), kOwnStorage);
  EXPECT_TRUE(refuse_own_folder(root() / "own/sub").error().message() == kOwnStorage);
  // The project root contains the own folder but is not inside it, so it stays allowed.
  EXPECT_TRUE(refuse_own_folder(root()));
}

TEST_P(BeneathTest, WritesFilesThroughTheirFolder) {
  const Beneath project = Beneath::open(root()).value();
  // Splits the path into an open folder and a last name; the writes below use that descriptor and
  // not the full path.
  const EntryAt entry = project.open_parent("a/b.txt").value();
  ASSERT_TRUE(write_file_at(entry.folder.get(), entry.name, "new", {.temp_prefix = ".tmp-"}));
  EXPECT_EQ(read_file(root() / "a/b.txt"), "new");
  // With only_new an existing name is an error and its content stays, as the later read of b.txt
  // confirms.
  auto again = write_file_at(entry.folder.get(), entry.name, "other", {.temp_prefix = ".tmp-", .only_new = true});
  EXPECT_EQ(error_number(again.error()), EEXIST);
  // A failing before_install stops the write before c.txt appears; the count of two entries below
  // would rise if it did.
  auto refused = write_file_at(entry.folder.get(), "c.txt", "x", {.temp_prefix = ".tmp-", .before_install = [] {
                                 return Result<void>(fail("changed"));
                               }});
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_file(root() / "a/b.txt"), "new");
  EXPECT_EQ(listed_entries(root() / "a"), 2u);  // b.txt and the link: no temporary stayed
  const UniqueFd made = project.make_folders("x/y", 0700).value();
  EXPECT_TRUE(fs::is_directory(root() / "x/y"));
}

// The parameter goes to set_walk_only in SetUp, and the name generator shows it in the test names.
INSTANTIATE_TEST_SUITE_P(Resolving, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace corvandel::util
