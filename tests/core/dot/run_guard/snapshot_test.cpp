// The guard's view of a worktree on real repositories: HEAD, branch, the
// index digest, status entries with their fingerprints, and the refusals
// of what cannot be inspected safely.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/digest.h"
#include "tests/core/dot/run_guard/guard_fixture.h"

namespace corvandel::dot::run_guard {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The bits are the mode's execute bits printed in decimal: 0755 & 0111 is octal 0111, so 73, while
// 0744 leaves 0100, so 64. The read and write bits play no part.
std::string file_print(unsigned exec_bits, const std::string& content) {
  return "file:" + std::to_string(exec_bits) + ":" + util::sha256_hex(content);
}

TEST(Snapshot, HoldsHeadBranchIndexDigestAndEveryChange) {
  GitRepo repo;
  repo.write("tracked.txt", "edited\n");
  repo.write("gone.txt", "soon gone\n");
  repo.git({"add", "gone.txt"});
  repo.git({"commit", "-q", "-m", "second"});
  // The file is committed first and then removed without telling git, which gives " D", a deletion
  // in the worktree and not in the index. Its fingerprint is "missing" since nothing is left to
  // hash.
  fs::remove(repo.root() / "gone.txt");
  repo.write("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  // Checks two things at once: a path with a blank stays whole, and the file is listed by itself
  // rather than as its untracked folder.
  repo.write("dir/new file.txt", "untracked\n");

  Snapshot taken = ok(snapshot(open_repo(repo.root())));

  EXPECT_EQ(taken.head, repo.head());
  EXPECT_EQ(taken.branch, "refs/heads/main");
  const std::map<std::string, Change> expected = {
      {"dir/new file.txt", {"??", file_print(0, "untracked\n")}},
      {"gone.txt", {" D", "missing"}},
      {"staged.txt", {"A ", file_print(0, "staged\n")}},
      {"tracked.txt", {" M", file_print(0, "edited\n")}},
  };
  EXPECT_EQ(taken.changes, expected);
  // The digest is of git's raw, NUL-separated listing of the index.
  const std::string raw = repo.git({"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "-z"});
  // Makes sure the listing is not empty. Otherwise the digest check below could pass without
  // covering any staged entry.
  EXPECT_NE(raw.find("staged.txt"), std::string::npos);
  EXPECT_EQ(taken.staged, util::sha256_hex(raw));
}

TEST(Snapshot, ReadsOneStatusWithTheRepositoryOptions) {
  GitRepo repo;
  repo.write("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  corvandel::testing::RecordingGit recording;
  source_control::Repository repository = open_repo(repo.root());
  // Drops the git calls recorded while the repository was opened, so that what is taken later
  // comes from snapshot alone.
  recording.take();
  ok(snapshot(repository));
  // One status call has to supply the head, the branch and the changes. A second git call in
  // snapshot would add an entry here, and with it a moment when the worktree could differ between
  // the two.
  const std::vector<std::vector<std::string>> expected = {
      {"status", "--porcelain=v2", "--branch", "-z", "--no-renames", "--untracked-files=all"}};
  EXPECT_EQ(recording.take_own(), expected);
}

TEST(Snapshot, RefusesAFailedStatusAndAHeadOffTheBranches) {
  GitRepo repo;
  {
    GitAround status("status --porcelain=v2", "echo status broken >&2; exit 128", ":");
    EXPECT_EQ(refusal(snapshot(open_repo(repo.root()))), "Command failed (exit 128): status broken");
  }
  // Git names such a HEAD by its full ref, which is asked of git again.
  repo.git({"tag", "v1"});
  // HEAD is still symbolic here, not detached, but it points outside refs/heads/. Testing for a
  // detached HEAD alone would let this through.
  repo.git({"symbolic-ref", "HEAD", "refs/tags/v1"});
  EXPECT_EQ(refusal(snapshot(open_repo(repo.root()))), "task is not on a branch; review the worktree");
}

TEST(Snapshot, BranchWithoutCommitsHasEmptyHead) {
  TempDir dir;
  const fs::path root = dir / "fresh";
  fs::create_directories(root);
  // Set up by hand because GitRepo already comes with a commit, and this test needs a branch that
  // has none.
  git_in(root, {"init", "-q", "-b", "work"});
  corvandel::testing::write_file(root / "a.txt", "a");

  Snapshot taken = ok(snapshot(open_repo(root)));

  EXPECT_EQ(taken.head, "");
  EXPECT_EQ(taken.branch, "refs/heads/work");
  EXPECT_EQ(taken.changes.at("a.txt").status, "??");
  // Nothing is staged, so the digest is that of empty input and not an empty string.
  EXPECT_EQ(taken.staged, util::sha256_hex(""));
}

TEST(Snapshot, DetachedHeadIsRefused) {
  GitRepo repo;
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(refusal(snapshot(open_repo(repo.root()))), "task is not on a branch; review the worktree");
}

TEST(Snapshot, ExecutableBitAloneChangesTheFingerprint) {
  GitRepo repo;
  fs::permissions(repo.root() / "tracked.txt", fs::perms(0755));
  Snapshot taken = ok(snapshot(open_repo(repo.root())));
  // The content is still "first\n", so the hash part is unchanged and the step from 0 to 73 is all
  // that tells the two states apart.
  EXPECT_EQ(taken.changes.at("tracked.txt"), (Change{" M", file_print(73, "first\n")}));
}

TEST(Fingerprint, OfEachKindOfPath) {
  TempDir dir;
  // That is 204817 bytes. The extra 17 leave a short last read for any buffer of whole kilobytes,
  // which would expose a loop that drops or pads the tail.
  const std::string big(200 * 1024 + 17, 'x');  // several read chunks
  struct Case {
    std::string name;
    unsigned mode;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"everyone.sh", 0755, "#!/bin/sh\n", file_print(73, "#!/bin/sh\n")},
      {"owner.sh", 0744, "#!/bin/sh\n", file_print(64, "#!/bin/sh\n")},
      {"group.sh", 0650, "x", file_print(8, "x")},
      {"plain.txt", 0644, "#!/bin/sh\n", file_print(0, "#!/bin/sh\n")},
      {"empty.txt", 0600, "", file_print(0, "")},
      {"big.bin", 0644, big, file_print(0, big)},
  };
  for (const Case& c : cases) {
    corvandel::testing::write_file(dir / c.name, c.content, c.mode);
    // Sets the mode again because the umask can clear bits from a mode given at creation, but does
    // not affect a later chmod.
    fs::permissions(dir / c.name, fs::perms(c.mode));
    EXPECT_EQ(ok(fingerprint(dir / c.name)), c.expected) << c.name;
  }
  fs::create_symlink("plain.txt", dir / "link");
  // A link is hashed by its target text, not by the file it leads to. That is why the dangling
  // link below has a fingerprint as well, while a path with nothing at it gives "missing" instead
  // of an error.
  EXPECT_EQ(ok(fingerprint(dir / "link")), "symlink:" + util::sha256_hex("plain.txt"));
  fs::create_symlink("nowhere", dir / "dangling");
  EXPECT_EQ(ok(fingerprint(dir / "dangling")), "symlink:" + util::sha256_hex("nowhere"));
  EXPECT_EQ(ok(fingerprint(dir / "absent")), "missing");
}

TEST(Fingerprint, RefusesWhatIsNeitherFileNorLink) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer appears, so the kind of path has to
  // be known before its content is read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const fs::path& path : {dir / "folder", dir / "pipe"}) {
    EXPECT_EQ(refusal(fingerprint(path)), "cannot safely inspect non-file " + path.string());
  }
  // The byte 0xff cannot occur in valid UTF-8, yet Linux file systems commonly accept it in names
  // and link targets.
  const std::string bad_target = "target\xff";
  fs::create_symlink(bad_target, dir / "odd-link");
  EXPECT_EQ(refusal(fingerprint(dir / "odd-link")), "non-UTF-8 symlink target");
}

TEST(Snapshot, RefusesWhatItCannotInspectSafely) {
  GitRepo repo;
  source_control::Repository repository = open_repo(repo.root());
  repo.write("bad\xff.txt", "x");
  EXPECT_EQ(refusal(snapshot(repository)), "cannot safely commit a non-UTF-8 path");
  // Must go before the next check, or its path would be refused again and the nested repository
  // would never be reached.
  fs::remove(repo.root() / "bad\xff.txt");

  // A nested repository is one status entry, a folder.
  GitRepo::init(repo.root() / "nested");
  // Git prints the nested repository with a trailing slash, and the message keeps it.
  EXPECT_EQ(refusal(snapshot(repository)),
            "cannot safely inspect non-file " + (repository.root() / "nested/").string());
}

// Output no real git gives, from a git that prints it instead.
TEST(Snapshot, RefusesStatusItCannotParse) {
  GitRepo repo;
  // The middle fields of a porcelain v2 entry for a changed file: submodule state, three modes and
  // two object ids of 40 hex digits. The values only need the right shape.
  const std::string ids = " N... 100644 100644 100644 " + std::string(40, '0') + " " + std::string(40, '1') + " ";
  const std::string modified = "1 .M" + ids + "tracked.txt";
  struct Case {
    std::string stands_in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printf '%s\\0' '" + modified + "' '" + modified + "'; exit 0", "duplicate Git status path"},
      {"printf '? a\\0M\\0'; exit 0", "cannot parse Git status safely"},
      {"printf '?xa\\0'; exit 0", "cannot parse Git status safely"},
      {"printf '1 \\377\\376" + ids + "a\\0'; exit 0", "cannot parse Git status safely"},
      {"printf '1 .M N... 100644\\0'; exit 0", "cannot parse Git status safely"},
      {"echo broken >&2; exit 128", "Command failed (exit 128): broken"},
  };
  for (const Case& c : cases) {
    GitAround git("status --porcelain=v2", c.stands_in, ":");
    EXPECT_EQ(refusal(snapshot(open_repo(repo.root()))), c.expected) << c.stands_in;
  }
  // Empty pieces between entries are skipped.
  GitAround git("status --porcelain=v2", "printf '%s\\0' '' '' '# branch.head main' '' '" + modified + "' ''; exit 0",
                ":");
  repo.write("tracked.txt", "edited");
  // The branch header is not a change and the empty pieces yield nothing, which leaves the one
  // modified entry.
  EXPECT_EQ(ok(snapshot(open_repo(repo.root()))).changes.size(), 1u);
}

}  // namespace
}  // namespace corvandel::dot::run_guard
