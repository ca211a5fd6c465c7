/*
 * Runs the git enrichment of a handoff document against real repositories in temporary folders,
 * and the hunk extraction on literal diff text. Most tests build a document with doc_for, seed
 * some fields, call enrich_with_git and compare the result with literals or with git's own output.
 * The seeds show the merge rules: inside a repository the file list is extended while old hunks,
 * commits and head are replaced, and outside one nothing changes. The last tests pin the size
 * limits, the exact git calls and the parsing of file markers.
 */
#include "core/agents/handoff/git_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::handoff {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::RecordingGit;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Expected when the status has entries but there is no diff against HEAD to summarise. The
// comparison is exact, so a change of wording must be made here too.
constexpr const char* kNoTrackedDiff = "No tracked-file diff; see working-tree status for untracked files.";

model::HandoffDoc doc_for(const fs::path& folder) {
  model::HandoffDoc doc;
  doc.cwd = folder;
  return doc;
}

// Asked of git at run time, so no test depends on a fixed hash or on how many digits git
// abbreviates it to.
std::string short_head(const GitRepo& repo) { return repo.git({"rev-parse", "--short", "HEAD"}); }

TEST(GitFacts, FolderOutsideGitLeavesTheDocumentUnchanged) {
  TempDir dir;
  const fs::path plain = dir / "plain";
  write_file(plain / "notes.txt", "x\n");
  // git must not find a repository above the temporary folder.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
  // The seeded fields would show up as a difference if enrichment cleared or replaced them before
  // finding out that there is no repository. The copy is therefore taken after seeding.
  model::HandoffDoc doc = doc_for(plain);
  doc.git_head = "abc1234";
  doc.files = {"earlier.txt"};
  doc.commits = {"c"};
  doc.hunks = {"h"};
  const model::HandoffDoc before = doc;
  enrich_with_git(doc);
  EXPECT_EQ(doc, before);
}

TEST(GitFacts, CleanTreeIsCleanWithHeadAndTodaysCommit) {
  GitRepo repo;
  model::HandoffDoc doc = doc_for(repo.root());
  doc.files = {"kept.md"};
  doc.hunks = {"stale"};
  enrich_with_git(doc);
  EXPECT_EQ(doc.git_head, short_head(repo));
  EXPECT_EQ(doc.git_status, "clean");
  EXPECT_EQ(doc.diff_stat, "clean");
  EXPECT_EQ(doc.files, std::vector<std::string>{"kept.md"});
  // The log is asked only for the last 24 hours, so this holds as long as the fixture's commit is
  // recent. An entry is the short hash, a space and the subject.
  EXPECT_EQ(doc.commits, std::vector<std::string>{short_head(repo) + " first"});
  EXPECT_TRUE(doc.hunks.empty());
}

TEST(GitFacts, UntrackedFilesOnlyAreListedWithoutTrackedDiff) {
  GitRepo repo;
  repo.write("new.txt", "n\n");
  repo.write("other.txt", "o\n");
  model::HandoffDoc doc = doc_for(repo.root());
  // new.txt is seeded and also reported by git, so it must appear once and keep its earlier place.
  doc.files = {"notes.md", "new.txt"};
  enrich_with_git(doc);
  EXPECT_EQ(doc.git_status, "?? new.txt\n?? other.txt");
  EXPECT_EQ(doc.diff_stat, kNoTrackedDiff);
  // Entries present before count for the dedupe; new ones go after them.
  EXPECT_EQ(doc.files, (std::vector<std::string>{"notes.md", "new.txt", "other.txt"}));
  EXPECT_TRUE(doc.hunks.empty());
}

TEST(GitFacts, ModifiedFileGivesStatHunkAndFile) {
  GitRepo repo;
  repo.write("tracked.txt", "second\n");
  model::HandoffDoc doc = doc_for(repo.root());
  enrich_with_git(doc);
  // The leading space is the empty index column of git's short format. Trimming the output on the
  // left would lose it and make an unstaged change look different.
  EXPECT_EQ(doc.git_status, " M tracked.txt");
  EXPECT_EQ(doc.diff_stat, repo.git({"diff", "--stat", "HEAD", "--"}));
  ASSERT_TRUE(doc.diff_stat->starts_with(" tracked.txt | 2 +-"));
  EXPECT_EQ(doc.files, std::vector<std::string>{"tracked.txt"});
  // The diff is taken without context lines, and git leaves out a count of 1, so one line replaced
  // by one line gives "-1 +1".
  EXPECT_EQ(doc.hunks, std::vector<std::string>{"tracked.txt: @@ -1 +1 @@"});
}

TEST(GitFacts, RenameAddsOnlyTheNewName) {
  GitRepo repo;
  repo.git({"mv", "tracked.txt", "renamed.txt"});
  model::HandoffDoc doc = doc_for(repo.root());
  enrich_with_git(doc);
  // The status keeps both names as git prints them, while the file list takes only the name after
  // the arrow, since the old path no longer exists.
  EXPECT_EQ(doc.git_status, "R  tracked.txt -> renamed.txt");
  EXPECT_EQ(doc.files, std::vector<std::string>{"renamed.txt"});
}

TEST(GitFacts, RepositoryWithoutCommitsHasNoHeadCommitsOrHunks) {
  TempDir dir;
  const fs::path root = dir / "fresh";
  fs::create_directories(root);
  git_in(root, {"init", "-q", "-b", "main"});
  write_file(root / "a.txt", "a\n");
  model::HandoffDoc doc = doc_for(root);
  // Unlike a folder outside git, a repository without commits must drop these seeds: there is no
  // HEAD, so an old hash or hunk would describe something that is not there.
  doc.git_head = "abc1234";
  doc.commits = {"stale"};
  doc.hunks = {"stale"};
  enrich_with_git(doc);
  EXPECT_EQ(doc.git_head, std::nullopt);
  EXPECT_EQ(doc.git_status, "?? a.txt");
  EXPECT_EQ(doc.diff_stat, kNoTrackedDiff);
  EXPECT_EQ(doc.files, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(doc.commits.empty());
  EXPECT_TRUE(doc.hunks.empty());
}

TEST(GitFacts, LongStatusIsCutAndFilesStopAtAHundred) {
  GitRepo repo;
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back(fmt::format("{:03}-", i) + std::string(76, 'f') + ".txt");
    repo.write(names.back(), "x\n");
  }
  model::HandoffDoc doc = doc_for(repo.root());
  enrich_with_git(doc);
  const std::string mark = " …[truncated]";
  ASSERT_TRUE(doc.git_status);
  ASSERT_TRUE(doc.git_status->ends_with(mark));
  // The mark is added after the 8000 bytes and not counted in them. Sizes are in bytes, and the
  // ellipsis takes three.
  EXPECT_EQ(doc.git_status->size(), 8000 + mark.size());
  EXPECT_TRUE(doc.git_status->starts_with("?? " + names.front() + "\n"));
  // 8000 bytes hold only 90 whole lines of 88, so reaching 100 files shows that the names are
  // collected from the uncut status.
  EXPECT_EQ(doc.files, std::vector<std::string>(names.begin(), names.begin() + 100));
}

TEST(GitFacts, AsksGitSixQuestionsInOrder) {
  GitRepo repo;
  repo.write("tracked.txt", "second\n");
  RecordingGit recording;
  model::HandoffDoc doc = doc_for(repo.root());
  enrich_with_git(doc);
  // The comparison covers the whole list, so an extra, missing or reordered call fails. The
  // closing "--" makes git read HEAD as a revision even if a file has that name.
  const std::vector<std::vector<std::string>> expected = {
      {"rev-parse", "--is-inside-work-tree"},
      {"rev-parse", "--short", "HEAD"},
      {"status", "--short"},
      {"diff", "--stat", "HEAD", "--"},
      {"log", "--oneline", "-n", "10", "--since=24 hours ago"},
      {"diff", "-U0", "HEAD", "--"},
  };
  EXPECT_EQ(recording.take_own(), expected);
}

TEST(GitFacts, HunkHeadersFollowTheirFileMarkers) {
  struct Case {
    const char* diff;
    std::vector<std::string> hunks;
  };
  // The latest usable marker names the file. /dev/null is no name, so a deleted file keeps the one
  // from its "---" line. A header before any marker stands alone, trailing spaces and carriage
  // returns are dropped, and an indented "@@" is file content, not a header.
  const Case cases[] = {
      {"", {}},
      {"@@ -1 +1 @@ lone\n", {"@@ -1 +1 @@ lone"}},
      {"diff --git a/docs/guide.md b/docs/guide.md\n--- a/docs/guide.md\n+++ b/docs/guide.md\n"
       "@@ -3,0 +4 @@ intro \n+x\n",
       {"docs/guide.md: @@ -3,0 +4 @@ intro"}},
      {"--- /dev/null\n+++ b/new.md\n@@ -0,0 +1 @@\n+text\n", {"new.md: @@ -0,0 +1 @@"}},
      {"--- a/old.md\n+++ /dev/null\n@@ -1 +0,0 @@\n-text\n", {"old.md: @@ -1 +0,0 @@"}},
      {"@@ -1 +1 @@\n--- a/a.txt\n@@ -2 +2 @@\n+++ b/b.txt\n@@ -5 +5 @@\n",
       {"@@ -1 +1 @@", "a.txt: @@ -2 +2 @@", "b.txt: @@ -5 +5 @@"}},
      {"+++ b/x.txt\r\n@@ -1 +1 @@\r\n", {"x.txt: @@ -1 +1 @@"}},
      {"--- a\n+++ b\n @@ not a header\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changed_hunks(c.diff), c.hunks) << c.diff;
  }
}

TEST(GitFacts, HunksStopAtThirty) {
  std::string diff = "+++ b/many.txt\n";
  for (int i = 1; i <= 35; ++i) diff += "@@ -" + std::to_string(i) + " +" + std::to_string(i) + " @@\n";
  const auto hunks = changed_hunks(diff);
  // Fatal on a wrong count, so back() is not called on an empty list.
  ASSERT_EQ(hunks.size(), 30u);
  EXPECT_EQ(hunks.back(), "many.txt: @@ -30 +30 @@");
}

}  // namespace
}  // namespace corvandel::handoff
