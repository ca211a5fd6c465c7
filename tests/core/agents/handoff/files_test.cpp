/*
 * Checks that a handoff is written under the project's ".corvandel" folder and nowhere else.
 * write_rendered first creates a file with a unique name, then replaces handoff.md with the same
 * text, and hands the text to the memory bridge once both files are in place. A failure on the way
 * ends the sequence, so the bridge never sees a handoff whose files are incomplete. The last tests
 * call the two building blocks, the atomic replacement and the file name, directly.
 */
#include "core/agents/handoff/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/util/fd.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/test_support.h"

namespace corvandel::handoff {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Sorted because directory_iterator gives entries in no fixed order. Hidden files are included, so
// a leftover temporary file would show up in the comparisons.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct SavedHandoff {
  std::optional<fs::path> project;
  std::string text;
};

// Stands in for the memory bridge behind its seam, recording each save.
class HandoffFilesTest : public ::testing::Test {
 protected:
  HandoffFilesTest() {
    memory_bridge::Recall recall;
    // The callback captures the fixture by `this`, so it must not stay installed after the fixture
    // is gone.
    recall.save_handoff = [this](const std::optional<fs::path>& project, std::string_view text) {
      saved_.push_back({project, std::string(text)});
      return std::optional(receipt_);
    };
    memory_bridge::set_recall(std::move(recall));
    fs::create_directories(project());
    doc_.agent = AgentName::Codex;
    // Mixes separators into the id, so the file name shows which characters survive the filter.
    doc_.session_id = "abc/def:ghi.jkl-mno_pqr";
    doc_.cwd = project();
    doc_.created_at = "2026-12-13T03:54:16.123Z";
  }
  // The installed recall outlives a single test; clearing it here keeps a later call from reaching
  // the destroyed fixture's saved_ and receipt_.
  ~HandoffFilesTest() override { memory_bridge::set_recall({}); }

  fs::path project() const { return dir_ / "project"; }
  fs::path folder() const { return project() / ".corvandel"; }

  TempDir dir_;
  model::HandoffDoc doc_;
  memory_bridge::MemoryReceipt receipt_{"ab12", 7, 1};
  std::vector<SavedHandoff> saved_;
};

TEST_F(HandoffFilesTest, WritesTheUniqueFileAndTheLatestPrivatelyAndSavesToMemory) {
  redact::RedactionReport report;
  report.add("github_token", 2);
  auto written = write_rendered(doc_, "# first\n", report);
  ASSERT_TRUE(written) << written.error().full_message();

  EXPECT_EQ(written->path.parent_path(), folder());
  const std::string unique = written->path.filename().string();
  // Colons and the dot in the time become "-", and the session id is reduced to its first twelve
  // permitted characters, "abcdefghijkl". The last eight hex digits are a tag that differs from
  // call to call, so they are matched by pattern.
  const std::regex expected_name("handoff-2026-12-13T03-54-16-123Z-codex-abcdefghijkl-[0-9a-f]{8}\\.md");
  EXPECT_TRUE(std::regex_match(unique, expected_name)) << unique;
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{".gitignore", unique, "handoff.md"}));
  EXPECT_EQ(read_file(written->path), "# first\n");
  EXPECT_EQ(read_file(folder() / "handoff.md"), "# first\n");
  // Both files are readable by their owner alone, and so is the folder.
  EXPECT_EQ(mode_of(written->path), 0600u);
  EXPECT_EQ(mode_of(folder() / "handoff.md"), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(written->redactions, report);
  EXPECT_EQ(written->memory, receipt_);
  // One save for two files: the unique file and handoff.md are the same handoff.
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].project, project());
  EXPECT_EQ(saved_[0].text, "# first\n");

  // The next handoff adds its own file and takes over handoff.md.
  auto second = write_rendered(doc_, "# second\n", {});
  ASSERT_TRUE(second) << second.error().full_message();
  // Agent, session and time are the same as before, so the tag alone keeps the second file from
  // replacing the first.
  EXPECT_NE(second->path, written->path);
  // That is .gitignore, the two unique files and handoff.md.
  EXPECT_EQ(names_in(folder()).size(), 4u);
  EXPECT_EQ(read_file(written->path), "# first\n");
  EXPECT_EQ(read_file(second->path), "# second\n");
  EXPECT_EQ(read_file(folder() / "handoff.md"), "# second\n");
}

TEST_F(HandoffFilesTest, WithoutABridgeNothingIsSavedToMemory) {
  // Removes the recall that the fixture installed. A missing bridge is no error: the files are
  // still written and the receipt stays empty.
  memory_bridge::set_recall({});
  auto written = write_rendered(doc_, "text\n", {});
  ASSERT_TRUE(written) << written.error().full_message();
  EXPECT_EQ(written->memory, std::nullopt);
  EXPECT_EQ(read_file(folder() / "handoff.md"), "text\n");
}

TEST_F(HandoffFilesTest, LinkedFolderLeadingOutsideIsRefused) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The link takes the place of ".corvandel" before anything is written, so the refusal has to
  // come before the first file is created, and before the memory save.
  fs::create_directory_symlink(outside, folder());
  auto written = write_rendered(doc_, "text\n", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "refusing to write handoff: " + folder().string() + " resolves outside the current workspace");
  EXPECT_TRUE(names_in(outside).empty());
  EXPECT_TRUE(saved_.empty());
}

TEST_F(HandoffFilesTest, FailedLatestKeepsTheUniqueFileAndSavesNothing) {
  // A rename over a non-empty folder fails.
  fs::create_directories(folder() / "handoff.md" / "child");
  auto written = write_rendered(doc_, "text\n", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "could not install handoff " + (folder() / "handoff.md").string());
  const auto names = names_in(folder());
  // .gitignore, the unique file and the blocking folder. A fourth name would be a temporary file
  // left behind by the failed rename.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], ".gitignore");
  // "handoff-" sorts before "handoff.md" because "-" has a lower character code than ".", so index
  // 1 is the unique file.
  EXPECT_TRUE(names[1].starts_with("handoff-")) << names[1];
  EXPECT_EQ(read_file(folder() / names[1]), "text\n");
  EXPECT_TRUE(saved_.empty());
}

// A handoff written while its ".corvandel" is swapped for a link out of
// the project, again and again, lands inside or nowhere.
TEST_F(HandoffFilesTest, NothingIsWrittenOutsideWhileTheFolderIsSwappedForALink) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(folder());
  fs::create_directories(outside);
  {
    corvandel::testing::FolderSwapper swapper(folder(), outside);
    swapper.wait_for_first_swap();
    // The results are ignored on purpose: a write that meets the link may be refused, and what
    // counts is that nothing appears outside.
    for (int i = 0; i < 300; ++i) (void)write_rendered(doc_, "text\n", {});
  }
  // Checked after the block, when the swapper has been destroyed and the folders no longer move.
  EXPECT_TRUE(names_in(outside).empty());
}

// The returned descriptor owns the open folder. When used as a temporary in a call, it stays open
// until the full statement ends, so `.get()` is valid for the whole write.
util::UniqueFd open_folder(const fs::path& folder) {
  return util::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY).value();
}

TEST(HandoffAtomicWrite, ReplacesWithAPrivateFile) {
  TempDir dir;
  // The old file is readable by others, so mode 0600 afterwards shows that the replacement does
  // not take over the old permissions. The write goes through the folder's descriptor; the full
  // path is passed as well and appears in error messages.
  write_file(dir / "handoff.md", "old", 0644);
  ASSERT_TRUE(atomic_write_at(open_folder(dir.path()).get(), "handoff.md", "new", dir / "handoff.md"));
  EXPECT_EQ(read_file(dir / "handoff.md"), "new");
  EXPECT_EQ(mode_of(dir / "handoff.md"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"handoff.md"});
}

TEST(HandoffAtomicWrite, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  // A folder with something in it cannot be replaced by a rename, so the failure comes at the last
  // step, when the temporary file already exists and has to be removed again.
  fs::create_directories(dir / "handoff.md" / "child");
  auto installed = atomic_write_at(open_folder(dir.path()).get(), "handoff.md", "new", dir / "handoff.md");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "could not install handoff " + (dir / "handoff.md").string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"handoff.md"});
}

TEST(HandoffFileName, KeepsTimeAgentTwelveIdCharactersAndTag) {
  struct Case {
    const char* created_at;
    AgentName agent;
    const char* session_id;
    const char* name;
  };
  // ASCII letters, digits, "-" and "_" are kept from the id; an id with none of them becomes
  // "unknown". For "\xC3\xA9t\xC3\xA9_A-9 z" both é and the space are dropped, which leaves
  // "t_A-9z". A time without fractions is not padded.
  const Case cases[] = {
      {"2026-12-13T03:54:16.123Z", AgentName::Claude, "abc/def:ghi.jkl-mno_pqr",
       "handoff-2026-12-13T03-54-16-123Z-claude-abcdefghijkl-0a1b2c3d.md"},
      {"2026-12-13T03:54:16Z", AgentName::Agy, "./:?!", "handoff-2026-12-13T03-54-16Z-agy-unknown-0a1b2c3d.md"},
      {"2026-12-13T03:54:16Z", AgentName::Codex, "", "handoff-2026-12-13T03-54-16Z-codex-unknown-0a1b2c3d.md"},
      {"2026-12-13T03:54:16Z", AgentName::Hermes, "\xC3\xA9t\xC3\xA9_A-9 z",
       "handoff-2026-12-13T03-54-16Z-hermes-t_A-9z-0a1b2c3d.md"},
  };
  for (const Case& c : cases) {
    model::HandoffDoc doc;
    doc.created_at = c.created_at;
    doc.agent = c.agent;
    doc.session_id = c.session_id;
    EXPECT_EQ(unique_file_name(doc, "0a1b2c3d"), c.name) << c.session_id;
  }
}

}  // namespace
}  // namespace corvandel::handoff
