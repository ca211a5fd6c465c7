#include "core/memory/memory_bridge/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_bridge {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

// Three bytes a character, so that byte caps fall inside characters.
std::string wide(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xE2\x82\xAC";
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest()
      : home_env_("HOME", (root_ / "home").string()),
        corvandel_env_("CORVANDEL_HOME", (root_ / "home" / ".corvandel").string()) {
    fs::create_directories(project());
  }

  fs::path home() const { return root_ / "home" / ".corvandel"; }
  fs::path project() const { return root_ / "project"; }
  fs::path project_log() const { return project() / ".corvandel" / "bridge-notes.md"; }

  corvandel::testing::TempDir root_;
  corvandel::testing::ScopedEnv home_env_;
  corvandel::testing::ScopedEnv corvandel_env_;
};

TEST_F(FileStoreTest, FirstSaveCreatesTheScopeFolderLockAndLogAndMirrorsTheNote) {
  FileStore store(project());
  ASSERT_TRUE(store.save("session note", "- first fact\n- second fact"));
  EXPECT_EQ(corvandel::testing::mode_of(project() / ".corvandel") & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(project() / ".corvandel" / "bridge-notes.md.lock"));
  EXPECT_EQ(read_file(project_log()), "## session note\n\n- first fact\n- second fact\n\n");
  EXPECT_NE(read_file(project() / ".corvandel" / "memory.md").find("- bridge note: - first fact - second fact"),
            std::string::npos);

  ASSERT_TRUE(store.save("handoff", "newer"));
  EXPECT_EQ(read_file(project_log()), "## session note\n\n- first fact\n- second fact\n\n## handoff\n\nnewer\n\n");
  std::string mirror = read_file(project() / ".corvandel" / "memory.md");
  EXPECT_NE(mirror.find("- bridge note: newer"), std::string::npos) << mirror;
  EXPECT_EQ(mirror.find("first fact"), std::string::npos) << mirror;

  FileStore user(std::nullopt);
  ASSERT_TRUE(user.save("session note", "user scope"));
  EXPECT_EQ(read_file(home() / "bridge-notes.md"), "## session note\n\nuser scope\n\n");
}

TEST_F(FileStoreTest, TheUserScopeMakesTheCorvandelHomePrivateWhateverTheUmask) {
  const mode_t previous = ::umask(022);
  const auto saved = FileStore(std::nullopt).save("session note", "user scope");
  ::umask(previous);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_EQ(corvandel::testing::mode_of(home()), 0700u);
}

TEST_F(FileStoreTest, TheTitleStaysOnOneHeadingLine) {
  EXPECT_EQ(note_entry("session\r\nnote", "a\r\nb"), "## session  note\n\na\r\nb\n\n");
  FileStore store(project());
  ASSERT_TRUE(store.save("two\nlines\rhere", "text"));
  EXPECT_EQ(read_file(project_log()), "## two lines here\n\ntext\n\n");
}

TEST_F(FileStoreTest, TheLogKeepsItsNewestBytesCutAtACharacterBoundary) {
  FileStore store(project());
  // 30,002 bytes an entry: the cap falls inside a character sooner or later.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.save("session note", std::to_string(i) + wide(9995)));
  std::string log = read_file(project_log());
  EXPECT_LE(log.size(), kNoteLogCap);
  EXPECT_GT(log.size(), kNoteLogCap - 3);
  EXPECT_TRUE(util::is_valid_utf8(log));
  EXPECT_TRUE(log.ends_with("## session note\n\n4" + wide(9995) + "\n\n"));
  // The oldest surviving entry is partial.
  EXPECT_FALSE(log.starts_with("## "));
}

TEST_F(FileStoreTest, AppendCappedMovesTheCutForward) {
  // Two bytes over: the cut lands inside the oldest character, which goes.
  std::string out = append_capped("\xE2\x82\xAC" + std::string(kNoteLogCap - 2, 'a'), "b");
  EXPECT_EQ(out, std::string(kNoteLogCap - 2, 'a') + "b");
  EXPECT_EQ(append_capped("ab", "cd"), "abcd");
}

TEST_F(FileStoreTest, ALogWithInvalidUtf8FailsEverySaveAndStaysAsItWas) {
  const std::string broken = "## session note\n\nbad \xC3\x28 byte\n\n";
  write_file(project_log(), broken, 0600);
  FileStore store(project());
  EXPECT_FALSE(store.save("session note", "new"));
  EXPECT_FALSE(store.save("handoff", "new"));
  EXPECT_EQ(read_file(project_log()), broken);
  EXPECT_FALSE(fs::exists(project() / ".corvandel" / "memory.md"));

  // Only the newest 65,536 bytes are read: invalid bytes before them do not count.
  const std::string old = "\xFF" + std::string(kNoteLogCap, 'o');
  write_file(project_log(), old, 0600);
  ASSERT_TRUE(store.save("session note", "fine"));
  EXPECT_TRUE(read_file(project_log()).ends_with("## session note\n\nfine\n\n"));
}

TEST_F(FileStoreTest, ConcurrentSavesAreSerialisedByTheLock) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      FileStore store(project());
      for (int n = 0; n < 5; ++n) EXPECT_TRUE(store.save("session note", "w" + std::to_string(i) + "-" + std::to_string(n)));
    });
  }
  for (auto& writer : writers) writer.join();
  std::string log = read_file(project_log());
  for (int i = 0; i < kWriters; ++i) {
    for (int n = 0; n < 5; ++n) {
      std::string entry = "## session note\n\nw" + std::to_string(i) + "-" + std::to_string(n) + "\n\n";
      EXPECT_NE(log.find(entry), std::string::npos) << entry;
    }
  }
  EXPECT_EQ(log.size(), static_cast<std::size_t>(kWriters * 5) * std::string("## session note\n\nw0-0\n\n").size());
}

TEST_F(FileStoreTest, ProjectSearchReadsMemoryInstructionFilesAndTheLog) {
  write_file(project() / "AGENTS.md", "Agents: deploy with make ship.");
  write_file(project() / "CLAUDE.md", "Claude: unrelated words.");
  write_file(project() / "GEMINI.md", "Gemini: deploy nightly.");
  write_file(project() / ".github" / "copilot-instructions.md", "Copilot: deploy on Fridays.");
  FileStore store(project());
  ASSERT_TRUE(store.save("session note", "The deploy key rotates monthly."));
  auto found = store.search("how do we deploy");
  ASSERT_TRUE(found) << found.error().full_message();
  EXPECT_NE(found->find("Agents: deploy with make ship."), std::string::npos) << *found;
  EXPECT_NE(found->find("Gemini: deploy nightly."), std::string::npos) << *found;
  EXPECT_NE(found->find("Copilot: deploy on Fridays."), std::string::npos) << *found;
  EXPECT_NE(found->find("The deploy key rotates monthly."), std::string::npos) << *found;
  EXPECT_EQ(found->find("Claude: unrelated"), std::string::npos) << *found;
}

TEST_F(FileStoreTest, SearchScopesAndEmptyResults) {
  fs::create_directories(root_ / "empty");
  auto empty = FileStore(root_ / "empty").search("deploy");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::exists(root_ / "empty" / ".corvandel"));
  EXPECT_FALSE(FileStore(root_ / "missing").search("deploy"));

  write_file(project() / "AGENTS.md", "deploy from the project");
  FileStore user(std::nullopt);
  ASSERT_TRUE(user.save("session note", "deploy from the user scope"));
  auto in_user = user.search("deploy");
  ASSERT_TRUE(in_user);
  EXPECT_NE(in_user->find("deploy from the user scope"), std::string::npos) << *in_user;
  EXPECT_EQ(in_user->find("project"), std::string::npos) << *in_user;
}

TEST_F(FileStoreTest, SearchRecallsTheNewestNotesOfALongLog) {
  FileStore store(project());
  ASSERT_TRUE(store.save("session note", "oldest deploy note"));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(store.save("session note", "filler " + wide(1000)));
  ASSERT_TRUE(store.save("session note", "newest deploy note"));
  ASSERT_GT(fs::file_size(project_log()), 2 * kRecallSourceCap);
  auto found = store.search("deploy");
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("newest deploy note"), std::string::npos) << *found;
  EXPECT_EQ(found->find("oldest deploy note"), std::string::npos) << *found;
}

TEST_F(FileStoreTest, ACutInsideACharacterTrimsTheSourceInsteadOfDroppingIt) {
  // The instruction file's 16 KiB end inside a three-byte character.
  write_file(project() / "AGENTS.md", "deploy rule first\n\nx" + wide(5455) + "y");
  // The log's last 16 KiB begin inside a character.
  std::string log_tail = "\n\n## session note\n\ndeploy note last";
  while ((3 * 6000 + log_tail.size() + 2 - kRecallSourceCap) % 3 == 0) log_tail += ".";
  std::string log = "a" + wide(6000) + log_tail + "\n\n";
  write_file(project_log(), log, 0600);
  auto found = FileStore(project()).search("deploy");
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("deploy rule first"), std::string::npos) << found->substr(0, 200);
  EXPECT_NE(found->find("deploy note last"), std::string::npos);

  // Invalid UTF-8 within the cap still leaves the source out.
  write_file(project() / "AGENTS.md", "deploy broken \xC3\x28");
  auto without = FileStore(project()).search("deploy");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("deploy broken"), std::string::npos);
  EXPECT_NE(without->find("deploy note last"), std::string::npos);
}

TEST(ReadCapped, FirstAndLastBytesAtCharacterBoundaries) {
  corvandel::testing::TempDir dir;
  struct Case {
    std::string content;
    std::size_t cap;
    std::string first;  // "error" when refused
    std::string last;
  };
  const Case cases[] = {
      {"abc", 16, "abc", "abc"},
      {"", 16, "", ""},
      {"ab\xE2\x82\xAC" "cd", 4, "ab", "cd"},
      {"ab\xE2\x82\xAC" "cd", 5, "ab\xE2\x82\xAC", "\xE2\x82\xAC" "cd"},
      {"ab\xE2\x82\xAC" "cd", 3, "ab", "cd"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80" "a", 2, "", "a"},
      // Within the cap, a broken character is an error, not a cut.
      {"ab\xE2\x82", 16, "error", "error"},
      {"\xFF" "abc", 3, "error", "abc"},
      {"abc\xFF", 3, "abc", "error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path file = dir / ("f" + std::to_string(n++));
    write_file(file, c.content);
    util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto first = read_capped(fd.get(), c.cap);
    auto last = read_tail(fd.get(), c.cap);
    EXPECT_EQ(first ? *first : "error", c.first) << n;
    EXPECT_EQ(last ? *last : "error", c.last) << n;
  }
}

}  // namespace
}  // namespace corvandel::memory_bridge
