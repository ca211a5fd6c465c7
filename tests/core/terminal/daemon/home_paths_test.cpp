/*
 * Checks the files a daemon keeps in its own folder: where that folder lies, how it is prepared
 * and cleaned, the lock that admits one holder, and how tokens are made, written, read and
 * compared. A DaemonPaths is built from the environment or from a given folder, and preparing,
 * cleaning, token reading and locking then work from it. Failures come back as results, not
 * exceptions; message() gives the outer sentence and full_message() adds the cause after a colon.
 * Symbolic links are a recurring subject: the folder, the lock and token reading refuse them,
 * while write_private puts a new file in their place.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"
#include "tests/support/full_disk.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using corvandel::testing::mode_of;

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Looks for a DaemonError inside the error and compares its kind, so a lock that failed for
// another reason, such as a link in its place, is not mistaken for a running daemon.
bool is_already_running(const Error& error) {
  const auto* cause = error.find<DaemonError>();
  return cause != nullptr && cause->kind == DaemonError::Kind::AlreadyRunning;
}

TEST(DaemonPathsTest, FolderComesFromTheCorvandelHome) {
  TempDir home;
  // HOME is pinned to the temporary folder because both the unset case and the "~" cases resolve
  // against it; the real home of whoever runs the tests would otherwise decide the result.
  ScopedEnv home_env("HOME", home.path().string());
  struct Case {
    std::optional<std::string> corvandel_home;
    fs::path dir;
  } cases[] = {
      {std::nullopt, home.path() / ".corvandel" / "daemon"},
      {"~/custom/home", home.path() / "custom/home" / "daemon"},
      {"~", home.path() / "daemon"},
      {"/elsewhere", "/elsewhere/daemon"},
  };
  for (const auto& c : cases) {
    // A nullopt here means the variable is absent, not empty, which is what selects the
    // ".corvandel" folder under HOME.
    ScopedEnv env("CORVANDEL_HOME", c.corvandel_home);
    DaemonPaths paths = DaemonPaths::from_env();
    EXPECT_EQ(paths.dir, c.dir) << c.corvandel_home.value_or("(unset)");
    EXPECT_EQ(paths.socket, c.dir / "daemon.sock");
    EXPECT_EQ(paths.token, c.dir / "daemon.token");
    EXPECT_EQ(paths.pid, c.dir / "daemon.pid");
    EXPECT_EQ(paths.log, c.dir / "daemon.log");
  }
}

// A folder name that makes the socket path exactly `length` bytes long.
fs::path dir_for_socket_length(const fs::path& base, std::size_t length) {
  // The padding is whatever the fixed parts leave over. With a base of 20 bytes and a length of
  // 103, fixed is 20 + 1 + 12 = 33, so the folder name is 70 times 'd'. The base must be short
  // enough for fixed to stay below length, as the unsigned subtraction would wrap around.
  std::size_t fixed = base.native().size() + std::string("/").size() + std::string("/daemon.sock").size();
  return base / std::string(length - fixed, 'd');
}

TEST(DaemonPathsTest, PrepareRefusesSocketPathsLongerThan103Bytes) {
  TempDir tmp;
  DaemonPaths fits = DaemonPaths::in_dir(dir_for_socket_length(tmp.path(), 103));
  // Confirms the helper's arithmetic first, so that a wrong length cannot pass for a wrong limit.
  ASSERT_EQ(fits.socket.native().size(), 103u);
  // The streamed message is evaluated only when the assertion fails, so prepare() normally runs
  // once here.
  ASSERT_TRUE(fits.prepare()) << fits.prepare().error().full_message();
  EXPECT_TRUE(fs::is_directory(fits.dir));

  // One byte more than the longest accepted path. A Unix socket address has a small fixed buffer,
  // 104 bytes on macOS and 108 on Linux, and 103 bytes plus the closing NUL fill the smaller one.
  DaemonPaths too_long = DaemonPaths::in_dir(dir_for_socket_length(tmp.path(), 104));
  auto result = too_long.prepare();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "daemon socket path is too long for a Unix socket: " + too_long.socket.native());
  EXPECT_FALSE(fs::exists(too_long.dir)) << "nothing is created before the check";
}

TEST(DaemonPathsTest, PrepareCreatesParentsAndMakesTheFolderPrivate) {
  TempDir tmp;
  DaemonPaths fresh = DaemonPaths::in_dir(tmp / "a/b/daemon");
  ASSERT_TRUE(fresh.prepare());
  EXPECT_EQ(mode_of(fresh.dir), 0700u);

  // The second half covers a folder that is already there. Its mode is set by chmod because the
  // mode from create_directories depends on the umask; prepare() has to tighten 0755 to 0700.
  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  DaemonPaths existing = DaemonPaths::in_dir(tmp / "open");
  ASSERT_TRUE(existing.prepare());
  EXPECT_EQ(mode_of(existing.dir), 0700u);
}

// Like every file inside it, the folder is never used through a link: not
// to another folder (whose mode would change), not to a missing one (which
// would be created elsewhere).
TEST(DaemonPathsTest, PrepareRefusesALinkInPlaceOfTheFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0755);
  struct Case {
    const char* name;
    fs::path target;
  };
  for (const Case& c : {Case{"to a folder", tmp / "elsewhere"}, Case{"to nothing", tmp / "missing"}}) {
    SCOPED_TRACE(c.name);
    fs::path link = tmp / "link";
    // Removes the link of the previous round, not its target; in the first round there is nothing
    // to remove, which is no error. Without this the second create_directory_symlink would fail on
    // the existing name.
    fs::remove(link);
    fs::create_directory_symlink(c.target, link);
    DaemonPaths paths = DaemonPaths::in_dir(link);
    auto result = paths.prepare();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "could not use " + link.native() + ": refusing to use a symlink");
  }
  EXPECT_EQ(mode_of(tmp / "elsewhere"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(DaemonPathsTest, PrepareNamesTheFolderItCannotCreate) {
  TempDir tmp;
  // A regular file as the parent makes creating the folder impossible whatever the permissions, so
  // the test also works for root.
  write_file(tmp / "file", "not a folder");
  DaemonPaths paths = DaemonPaths::in_dir(tmp / "file" / "daemon");
  auto result = paths.prepare();
  ASSERT_FALSE(result);
  // Compares only the outer message, since the text of the cause comes from the operating system;
  // that there is a system cause is checked through io_error().
  EXPECT_EQ(result.error().message(), "could not create " + paths.dir.native());
  EXPECT_NE(result.error().io_error(), nullptr);
}

TEST(DaemonPathsTest, CleanupRemovesOnlySocketTokenAndPid) {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::in_dir(tmp.path());
  // The log, the lock file and the sessions folder are planted beside the three removable files,
  // because cleanup() must leave all of these in place.
  for (const auto& file : {paths.socket, paths.token, paths.pid, paths.log, tmp / "daemon.lock"}) {
    write_file(file, "x");
  }
  fs::create_directories(tmp / "sessions");
  paths.cleanup();
  EXPECT_FALSE(fs::exists(paths.socket));
  EXPECT_FALSE(fs::exists(paths.token));
  EXPECT_FALSE(fs::exists(paths.pid));
  EXPECT_TRUE(fs::exists(paths.log));
  EXPECT_TRUE(fs::exists(tmp / "daemon.lock"));
  EXPECT_TRUE(fs::is_directory(tmp / "sessions"));
  paths.cleanup();  // nothing left to remove: no failure, no crash
}

TEST(DaemonPathsTest, ReadTokenTrimsWhiteSpace) {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::in_dir(tmp.path());
  // The last sample ends in U+2003, an em space that takes three bytes in UTF-8, so trimming has
  // to know Unicode white space and not just the ASCII kind.
  for (std::string stored : {"abc123", "abc123\n", "  abc123 \r\n", "\tabc123\u2003"}) {
    write_file(paths.token, stored, 0600);
    auto token = paths.read_token();
    ASSERT_TRUE(token) << token.error().full_message();
    EXPECT_EQ(*token, "abc123") << stored;
  }
}

TEST(DaemonPathsTest, ReadTokenFailuresNameTheTokenFile) {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::in_dir(tmp.path());
  auto missing = paths.read_token();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read " + paths.token.native());
  ASSERT_NE(missing.error().io_error(), nullptr);
  // The NotFound kind has to survive in the error, so that a caller can tell a missing token from
  // one that is present but unreadable.
  EXPECT_EQ(missing.error().io_error()->kind, IoKind::NotFound);

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The file can be opened and read, so it
  // is the content that causes this refusal.
  write_file(paths.token, std::string("ab\xff\xfe", 4), 0600);
  auto not_utf8 = paths.read_token();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "could not read " + paths.token.native());

  // A token planted through a link is not read.
  fs::remove(paths.token);
  // The target holds a well-formed token with mode 0600, which leaves the link itself as the only
  // reason to refuse.
  write_file(tmp / "elsewhere", "planted", 0600);
  fs::create_symlink(tmp / "elsewhere", paths.token);
  auto linked = paths.read_token();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "could not read " + paths.token.native());
}

TEST(DaemonLockTest, OnlyOneHolderAtATime) {
  TempDir tmp;
  DaemonPaths paths = DaemonPaths::in_dir(tmp.path());
  {
    // The lock lasts as long as this result object, so the inner block sets how long it is held.
    auto first = DaemonLock::acquire(paths);
    ASSERT_TRUE(first) << first.error().full_message();
    EXPECT_EQ(mode_of(tmp / "daemon.lock"), 0600u);

    // The refusal must also hold within one process. Classic fcntl record locks belong to the
    // whole process and would let this second call through.
    auto second = DaemonLock::acquire(paths);
    ASSERT_FALSE(second);
    EXPECT_TRUE(is_already_running(second.error()));
    EXPECT_EQ(second.error().full_message(), "corvandel daemon is already running");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 meaning it was refused as expected. It leaves
    // by _exit so that it runs neither the destructors of the inherited objects, such as the
    // TempDir, nor the rest of the test program.
    if (child == 0) {
      auto other = DaemonLock::acquire(paths);
      ::_exit(!other && is_already_running(other.error()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lock";
  }
  EXPECT_TRUE(DaemonLock::acquire(paths)) << "released when dropped";
  // The file has to outlive the lock. If release deleted it, one process could lock the old,
  // unlinked file while another locked a new file of the same name, and both would count as the
  // holder.
  EXPECT_TRUE(fs::exists(tmp / "daemon.lock")) << "the lock file stays";
}

TEST(DaemonLockTest, ExistingLockFileIsMadePrivateAndKept) {
  TempDir tmp;
  write_file(tmp / "daemon.lock", "kept", 0644);
  // The lock is a temporary and is released at the end of this statement; the checks below concern
  // only what acquiring did to the file.
  ASSERT_TRUE(DaemonLock::acquire(DaemonPaths::in_dir(tmp.path())));
  EXPECT_EQ(mode_of(tmp / "daemon.lock"), 0600u);
  EXPECT_EQ(read_file(tmp / "daemon.lock"), "kept") << "not truncated";
}

TEST(DaemonLockTest, RefusesASymbolicLinkAndLeavesItAlone) {
  TempDir tmp;
  write_file(tmp / "target", "", 0644);
  fs::create_symlink(tmp / "target", tmp / "daemon.lock");
  auto lock = DaemonLock::acquire(DaemonPaths::in_dir(tmp.path()));
  ASSERT_FALSE(lock);
  // The link is reported as a different failure; otherwise a caller would conclude that a daemon
  // is running when none is.
  EXPECT_FALSE(is_already_running(lock.error()));
  EXPECT_TRUE(fs::is_symlink(tmp / "daemon.lock"));
  // Acquiring turns an existing lock file to mode 0600, so an unchanged 0644 shows that the link
  // was not followed.
  EXPECT_EQ(mode_of(tmp / "target"), 0644u);
}

TEST(DaemonWritePrivateTest, ReplacesTheFileWithExactlyTheNewBytesAndMode0600) {
  TempDir tmp;
  fs::path file = tmp / "daemon.pid";
  // The old content is longer than the new on purpose: overwriting in place without truncating
  // would leave "4242ch longer old content".
  write_file(file, "a much longer old content", 0666);
  ASSERT_TRUE(paths::write_private(file, "4242"));
  EXPECT_EQ(read_file(file), "4242");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(paths::write_private(tmp / "new", ""));
  EXPECT_EQ(read_file(tmp / "new"), "");
  EXPECT_EQ(mode_of(tmp / "new"), 0600u);
}

TEST(DaemonWritePrivateTest, ALinkAtThePathIsReplacedNotFollowed) {
  TempDir tmp;
  write_file(tmp / "victim", "untouched", 0644);
  fs::create_symlink(tmp / "victim", tmp / "daemon.token");
  ASSERT_TRUE(paths::write_private(tmp / "daemon.token", "secret"));
  EXPECT_FALSE(fs::is_symlink(tmp / "daemon.token"));
  EXPECT_EQ(read_file(tmp / "daemon.token"), "secret");
  EXPECT_EQ(read_file(tmp / "victim"), "untouched");
  EXPECT_EQ(mode_of(tmp / "victim"), 0644u);
}

// Whole or not at all: on a full disk a token file is neither left empty
// nor loses the token it held.
TEST(DaemonWritePrivateTest, OnAFullDiskNoTokenFileIsLeftEmpty) {
  TempDir tmp;
  const fs::path folder = tmp / "home";
  fs::create_directories(folder);
  const fs::path kept = folder / "daemon.token";
  const fs::path fresh = folder / "control.token";
  // The lambda returns its verdict as text, an empty string for success, and the outer test does
  // the asserting. A missing verdict means the separate file system could not be set up, which
  // skips the test.
  auto said = corvandel::testing::on_own_file_system(folder, [&]() -> std::string {
    // This token has to be written while there is still room, because the last step checks that it
    // is not lost.
    if (!paths::write_private(kept, "old token")) return "could not write the first token";
    if (!corvandel::testing::fill_up(folder)) return "could not fill the disk";
    auto written = paths::write_private(fresh, paths::new_token());
    if (written) return "a token was written on a full disk";
    if (written.error().full_message() != "could not write " + fresh.string() + ": No space left on device") {
      return written.error().full_message();
    }
    if (fs::exists(fresh)) return "a new token file was left with \"" + read_file(fresh) + "\"";
    // Replacing the kept token may succeed or fail on a full disk, and both are accepted. What
    // counts is that the file agrees with the answer: the new token after success, the old one
    // after failure, never a part of either.
    const std::string token = paths::new_token();
    written = paths::write_private(kept, token);
    return read_file(kept) == (written ? token : "old token") ? "" : "the token became \"" + read_file(kept) + "\"";
  });
  if (!said) GTEST_SKIP() << "this machine gives no mount namespace to make a full disk in";
  EXPECT_EQ(*said, "");
}

TEST(DaemonWritePrivateTest, AFileThatCannotBeRemovedStays) {
  TempDir tmp;
  // The inner folder keeps "dir" from being empty, so neither a plain remove nor a rename of a
  // file over it can succeed.
  fs::create_directories(tmp / "dir" / "inner");
  auto result = paths::write_private(tmp / "dir", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().io_error(), nullptr);
  EXPECT_TRUE(fs::is_directory(tmp / "dir" / "inner"));
}

TEST(DaemonTokenTest, FreshTokensAreTwoVersion4UuidsInLowercaseHex) {
  std::string first = paths::new_token();
  std::string second = paths::new_token();
  EXPECT_NE(first, second);
  // Each half is a UUID without hyphens: 12 digits, the version digit 4, 3 digits, a variant digit
  // from 8 to b, then 15 digits. That is 32 characters, and 64 for the two.
  const std::regex pattern("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (const auto& token : {first, second}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(std::regex_match(token, pattern)) << "token has an unexpected form";
  }
}

TEST(DaemonTokenTest, MatchesOnlyTheSameBytes) {
  std::string token = paths::new_token();
  // The wrong candidates are one character short, one too long, empty, or differ in just the last
  // or the first character. The replacement becomes "b" where the token already has "a", so the
  // changed byte differs whatever the random token holds.
  struct Case {
    std::string presented;
    bool matches;
  } cases[] = {
      {token, true},
      {token.substr(0, 63), false},
      {token + "0", false},
      {"", false},
      {std::string(token).replace(63, 1, token[63] == 'a' ? "b" : "a"), false},
      {std::string(token).replace(0, 1, token[0] == 'a' ? "b" : "a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::token_matches(c.presented, token), c.matches);
  EXPECT_TRUE(paths::token_matches("", ""));
}

}  // namespace
}  // namespace corvandel::daemon
