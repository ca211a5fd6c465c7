// What the gate reads of a worktree, how it keeps and resets one, and its
// command runner.
#include <gtest/gtest.h>

#include "core/control/gate/run.h"
#include "tests/support/git_fixture.h"

namespace corvandel::gate::run {
namespace {

using corvandel::testing::GitRepo;
using corvandel::testing::git_in;
using corvandel::testing::write_file;

// Beside the database itself, these are the names SQLite gives its rollback journal, its
// write-ahead log and that log's shared memory.
const std::vector<std::string> kLedgerFiles = {".corvandel/gates.sqlite3", ".corvandel/gates.sqlite3-journal",
                                               ".corvandel/gates.sqlite3-wal", ".corvandel/gates.sqlite3-shm"};

// A failure comes back as text, so that a comparison or length check that goes wrong prints the
// reason.
std::string fingerprint(const GitRepo& repo) {
  auto value = content_fingerprint(repo.root());
  return value ? *value : "error: " + value.error().message();
}

TEST(GateFingerprint, FollowsTrackedChangesAndUntrackedNamesKindsAndBytes) {
  GitRepo a("a");
  GitRepo b("b");
  // Both repositories get the same content under different roots, so the fingerprint must not
  // depend on where the worktree lies.
  for (const GitRepo* repo : {&a, &b}) {
    repo->write("tracked.txt", "changed\n");
    repo->write("new/file.txt", "content");
  }
  const std::string same = fingerprint(a);
  // Two failed reads could give equal error texts and pass the comparison below. The length check
  // rules that out by expecting 64 characters.
  ASSERT_EQ(same.size(), 64u) << same;
  EXPECT_EQ(fingerprint(b), same);

  const std::vector<std::pair<std::string, std::function<void(const GitRepo&)>>> changes = {
      {"rename", [](const GitRepo& r) { fs::rename(r.root() / "new/file.txt", r.root() / "new/renamed.txt"); }},
      {"one byte", [](const GitRepo& r) { r.write("new/file.txt", "contenT"); }},
      {"symlink", [](const GitRepo& r) {
         fs::remove(r.root() / "new/file.txt");
         // The link's target is the very text the file held, so only the kind of the entry
         // differs, not its name or bytes.
         fs::create_symlink("content", r.root() / "new/file.txt");
       }},
      {"tracked", [](const GitRepo& r) { r.write("tracked.txt", "changed again\n"); }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh repository, so changes do not add up. The fingerprint is
    // checked once before the change to show that the difference comes from it alone.
    GitRepo c("c");
    c.write("tracked.txt", "changed\n");
    c.write("new/file.txt", "content");
    ASSERT_EQ(fingerprint(c), same) << name;
    change(c);
    EXPECT_NE(fingerprint(c), same) << name;
  }
}

TEST(GateFingerprint, TheLedgerAndItsSideFilesCountForNothing) {
  GitRepo repo;
  const std::string before = fingerprint(repo);
  const std::string status = *porcelain_of(repo.root());
  for (const std::string& file : kLedgerFiles) repo.write(file, "sqlite bytes");
  EXPECT_EQ(fingerprint(repo), before);
  EXPECT_EQ(*porcelain_of(repo.root()), status);
  // The ledger's line is dropped, the CRLF ending becomes a plain newline, and the last line gets
  // no newline added.
  EXPECT_EQ(strip_db("?? a\r\n?? .corvandel/gates.sqlite3-wal\n M b"), "?? a\n M b");
}

TEST(GateFingerprint, RefusesWhatItCannotBoundOrRead) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> make;
    std::string error;
  };
  // The big file is created empty first because resize_file needs an existing file. Its size, (64
  // << 20) + 1 = 67108865 bytes, is one byte over 64 MiB.
  const std::vector<Case> cases = {
      {"nested repository", [](const GitRepo& r) { GitRepo::init(r.root() / "nested"); },
       "Gate snapshot contains a non-file"},
      {"too large", [](const GitRepo& r) { fs::resize_file((write_file(r.root() / "big.bin", ""), r.root() / "big.bin"), (64u << 20) + 1); },
       "Gate files exceed snapshot limit"},
      {"no commit", [](const GitRepo& r) {
         // Starting the repository anew leaves the files in place but no commit for HEAD to name,
         // so git fails with its fatal exit code 128.
         fs::remove_all(r.root() / ".git");
         git_in(r.root(), {"init", "-q"});
       },
       "Command failed (exit 128)"},
  };
  for (const Case& c : cases) {
    GitRepo repo;
    c.make(repo);
    auto value = content_fingerprint(repo.root());
    ASSERT_FALSE(value) << c.name;
    // Only the start of the message is compared, so further detail may follow it.
    EXPECT_TRUE(value.error().message().starts_with(c.error)) << c.name << ": " << value.error().message();
  }
}

TEST(GateKeep, CommitsEverythingButTheLedgerAndItsSideFiles) {
  GitRepo repo;
  const std::string first = repo.head();
  for (const std::string& file : kLedgerFiles) repo.write(file, "sqlite bytes");
  // With nothing but ledger files changed there is nothing to keep: no commit is made and the
  // current head comes back.
  EXPECT_EQ(*commit_kept(repo.root(), "Gate passed (exit 0)"), first);

  repo.write("tracked.txt", "kept\n");
  // This file lies in the same folder as the ledger and must be committed, so the exclusion has to
  // go by file and not by folder.
  repo.write(".corvandel/gate.json", R"({"command":"true"})");
  const std::string kept = *commit_kept(repo.root(), "Gate passed (exit 0)");
  EXPECT_NE(kept, first);
  EXPECT_EQ(repo.head(), kept);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Gate passed (exit 0)");
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), ".corvandel/gate.json\ntracked.txt");
}

TEST(GateReset, ReturnsToTheKeptCommitButKeepsTheGateFolder) {
  GitRepo repo;
  const std::string first = repo.head();
  // One id is a digit short of 40, one has 40 characters but ends in a letter that is not
  // hexadecimal, and one is a name git itself would resolve. All are refused before the worktree
  // is touched.
  for (const std::string& bad : {first.substr(0, 39), first.substr(0, 39) + "g", std::string("HEAD")}) {
    EXPECT_EQ(reset_kept(repo.root(), bad).error().message(), "Last kept commit is not a git id") << bad;
  }
  repo.write("tracked.txt", "kept\n");
  // A second commit puts the head past the first one, so the reset has to move it back as well as
  // undo edits.
  ASSERT_TRUE(commit_kept(repo.root(), "second"));
  repo.write("tracked.txt", "edited\n");
  repo.write("untracked/file", "x");
  repo.write(".corvandel/gate.json", "{}");
  ASSERT_TRUE(reset_kept(repo.root(), first));
  EXPECT_EQ(repo.head(), first);
  // The other untracked file is gone and tracked.txt is unchanged against the first commit. Only
  // the gate's own file survives.
  EXPECT_EQ(repo.status(), "?? .corvandel/gate.json");
  EXPECT_EQ(corvandel::testing::read_file(repo.root() / "tracked.txt"), "first\n");
}

TEST(GateCommandRunner, KeepsTheEndOfItsOutputAndTellsHowItEnded) {
  GitRepo repo;
  LocalCommand local;
  struct Case {
    std::string command;
    std::string output;
    std::optional<std::int32_t> exit_code;
  };
  // Both output streams end up in one text, trimmed at its ends. A shell that kills itself by
  // signal has no exit code, and 5000 bytes of output come back as 2000.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", "out\nerr", 0},
      {"echo err >&2; exit 3", "err", 3},
      {"printf '  spaced  '", "spaced", 0},
      {"pwd; echo \"$PWD\"", repo.root().string() + "\n" + repo.root().string(), 0},
      {"kill -TERM $$", "", std::nullopt},
      {"head -c 5000 /dev/zero | tr '\\0' x", std::string(2000, 'x'), 0},
  };
  for (const Case& c : cases) {
    auto outcome = local.run(repo.root(), c.command, testing::kUnhurried);
    ASSERT_TRUE(outcome) << c.command << ": " << outcome.error().message();
    EXPECT_EQ(outcome->output, c.output) << c.command;
    EXPECT_EQ(outcome->exit_code, c.exit_code) << c.command;
    EXPECT_FALSE(outcome->timed_out || outcome->held_open) << c.command;
  }
  // A command stopped by the time limit is still a successful call: the outcome carries the flag
  // and no exit code.
  auto slow = local.run(repo.root(), "sleep 600", std::chrono::milliseconds(200));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->exit_code);
  // The shell ends at once, but the background sleep inherits its output and keeps it open. That
  // is reported apart from a timeout, and without an exit code.
  auto held = local.run(repo.root(), "sleep 600 & echo started", testing::kUnhurried);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->held_open);
  EXPECT_FALSE(held->exit_code);
  // 102400 bytes are 100 KiB, above the 64 KiB limit, so the call itself fails. Output under that
  // limit, such as the 5000 bytes above, is shortened instead.
  auto chatty = local.run(repo.root(), "head -c 102400 /dev/zero", testing::kUnhurried);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().message(), "Command output exceeded 64 KiB; narrow the request");
}

}  // namespace
}  // namespace corvandel::gate::run
