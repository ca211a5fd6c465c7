// The artifact bookkeeping after a test run.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dot/run_guard/run_guard.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::run_guard {
namespace {

// A fake worktree: the paths that still exist, and those whose presence
// cannot be told.
struct FakeTree {
  // A path listed in neither set is reported as absent, so a default FakeTree describes a worktree
  // where nothing exists.
  std::set<std::string> present;
  std::set<std::string> unreadable;
  // The returned callback captures this, so the tree must outlive it. The unreadable set is looked
  // up first: a path held in both sets gives the EACCES error, not true.
  ExistsAt exists() const {
    return [this](const std::string& path) -> Result<bool> {
      if (unreadable.count(path) != 0) return fail(Error::os(EACCES));
      return present.count(path) != 0;
    };
  }
};

// Staged, head and branch are fixed here, so two snapshots from this helper can differ in nothing
// but their changes.
Snapshot snapshot_of(std::map<std::string, Change> changes) {
  return Snapshot{std::move(changes), "staged", "head", "refs/heads/task"};
}

// Before the test: one edited source file and two artifacts of an earlier
// test run, recorded in the order z.out, a.out.
CommitGuard earlier_guard() {
  CommitGuard guard;
  guard.snapshot = snapshot_of({{"src/lib.rs", {" M", "file:0:src"}},
                                {"a.out", {"??", "file:0:a1"}},
                                {"z.out", {"??", "file:0:z1"}}});
  // The order z.out, a.out is deliberately not byte order. A record that sorted the list, or
  // rebuilt it from the sorted map of changes, would give a.out first and fail the comparisons
  // below.
  guard.artifacts = {{"z.out", "file:0:z1"}, {"a.out", "file:0:a1"}};
  return guard;
}

TEST(RecordTest, UpdatesTheArtifacts) {
  struct Case {
    const char* name;
    std::map<std::string, Change> fresh;
    std::vector<Artifact> expected;
  };
  const Change lib{" M", "file:0:src"};
  // Known artifacts keep their places and new ones go after them, sorted among themselves: B.log
  // comes before m/new.xml because 'B' is 0x42 and 'm' is 0x6D. An unchanged src/lib.rs is in the
  // new snapshot of these cases and must not turn up as an artifact.
  const Case cases[] = {
      {"created files are appended in byte order",
       {{"src/lib.rs", lib}, {"a.out", {"??", "file:0:a1"}}, {"z.out", {"??", "file:0:z1"}},
        {"m/new.xml", {"??", "file:0:m"}}, {"B.log", {"??", "file:73:b"}}},
       {{"z.out", "file:0:z1"}, {"a.out", "file:0:a1"}, {"B.log", "file:73:b"}, {"m/new.xml", "file:0:m"}}},
      {"a rewritten artifact takes its latest fingerprint",
       {{"src/lib.rs", lib}, {"a.out", {"??", "file:0:a2"}}, {"z.out", {"??", "symlink:z2"}}},
       {{"z.out", "symlink:z2"}, {"a.out", "file:0:a2"}}},
      {"a deleted artifact is dropped",
       {{"src/lib.rs", lib}, {"a.out", {"??", "file:0:a1"}}},
       {{"a.out", "file:0:a1"}}},
      {"all artifacts deleted",
       {{"src/lib.rs", lib}},
       {}},
  };
  // With an empty tree, an artifact that the new snapshot no longer lists also does not exist on
  // disk, which is what makes it a deletion rather than a refusal.
  FakeTree tree;
  for (const auto& c : cases) {
    // A successful record changes the guard, so each case starts from a newly built one.
    CommitGuard guard = earlier_guard();
    auto recorded = guard.record_test(snapshot_of(c.fresh), tree.exists());
    ASSERT_TRUE(recorded) << c.name << ": " << recorded.error().full_message();
    EXPECT_EQ(guard.artifacts, c.expected) << c.name;
    // The new snapshot becomes the baseline for the next comparison, even where the artifacts stay
    // the same.
    EXPECT_EQ(guard.snapshot, snapshot_of(c.fresh)) << c.name;
  }
}

// A refusal must be all or nothing: the guard is compared as a whole with a new earlier_guard(),
// so a half-updated artifact list or snapshot would show.
TEST(RecordTest, RefusesAndLeavesTheGuardAsItWas) {
  struct Case {
    std::map<std::string, Change> fresh;
    FakeTree tree;
    std::string expected;
  };
  const Change lib{" M", "file:0:src"};
  const Change a{"??", "file:0:a1"};
  const Change z{"??", "file:0:z1"};
  const Case cases[] = {
      {{{"src/lib.rs", lib}, {"a.out", a}, {"z.out", z}, {"src/main.rs", {" M", "file:0:m"}}},
       {},
       "test changed tracked file src/main.rs; review the worktree"},
      {{{"src/lib.rs", lib}, {"a.out", a}, {"z.out", z}, {"gen.rs", {"A ", "file:0:g"}}},
       {},
       "test changed tracked file gen.rs; review the worktree"},
      {{{"src/lib.rs", lib}, {"a.out", a}},
       {{"z.out"}, {}},
       "test-created file z.out is no longer visible in Git status; review the worktree"},
      {{{"src/lib.rs", lib}, {"z.out", z}},
       {{}, {"a.out"}},
       "test-created file a.out is no longer visible in Git status; review the worktree"},
      {{{"src/lib.rs", lib}, {"a.out", {"A ", "file:0:a1"}}, {"z.out", z}}, {}, "test changed index for a.out"},
  };
  for (const auto& c : cases) {
    CommitGuard guard = earlier_guard();
    auto recorded = guard.record_test(snapshot_of(c.fresh), c.tree.exists());
    ASSERT_FALSE(recorded) << c.expected;
    EXPECT_EQ(recorded.error().full_message(), c.expected);
    EXPECT_EQ(guard, earlier_guard()) << c.expected;
  }
}

TEST(RecordTest, ListsAnArtifactOnceWhenARecordAlreadyHeldIt) {
  CommitGuard guard = earlier_guard();
  // With this entry gone, a.out looks newly created when the snapshots are compared, although the
  // artifact list has it already. It must be updated in place to file:0:a2, not appended a second
  // time.
  guard.snapshot.changes.erase("a.out");  // a record from elsewhere, not kept in step
  FakeTree tree;
  ASSERT_TRUE(guard.record_test(snapshot_of({{"a.out", {"??", "file:0:a2"}}, {"z.out", {"??", "file:0:z1"}}}),
                                tree.exists()));
  EXPECT_EQ(guard.artifacts, (std::vector<Artifact>{{"z.out", "file:0:z1"}, {"a.out", "file:0:a2"}}));
}

TEST(ExistsIn, LooksAtThePathItselfWithoutFollowingLinks) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_file(dir / "file", "x");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  ExistsAt exists = exists_in(dir.path());

  struct Case {
    const char* path;
    const char* expected;
  };
  // A missing parent, as in sub/gone, still means "no". With file/below the parent is a regular
  // file, so the lookup itself fails and the answer is an error instead of a plain absence.
  const Case cases[] = {
      {"file", "yes"}, {"dangling", "yes"}, {"gone", "no"}, {"sub/gone", "no"}, {"file/below", "error"},
  };
  for (const auto& c : cases) {
    auto found = exists(c.path);
    // The error has to be tested before the value is read, since a failed result holds no bool.
    EXPECT_STREQ(!found ? "error" : *found ? "yes" : "no", c.expected) << c.path;
  }

  // A link the test left behind still counts as there.
  CommitGuard guard;
  guard.snapshot = snapshot_of({{"dangling", {"??", "symlink:1"}}});
  guard.artifacts = {{"dangling", "symlink:1"}};
  // The empty snapshot lists no change, but the callback still finds the link itself, so the
  // record is refused. Following the link would report it absent and drop the artifact.
  auto recorded = guard.record_test(snapshot_of({}), exists);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().full_message(),
            "test-created file dangling is no longer visible in Git status; review the worktree");
}

}  // namespace
}  // namespace corvandel::dot::run_guard
