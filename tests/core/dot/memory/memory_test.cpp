/*
 * Tests how a memory file is edited, stored and recovered, and how its text becomes an index.
 * Facts turn into "- key: value" lines under a line limit, in a list held in memory or in a file
 * with a lock, a size limit and numbered backups. Reading may itself change the disk: a missing,
 * empty, oversized or non-UTF-8 file is replaced from the newest backup that can be read. The
 * fixture gives each test its own memory path and home, and the tests often compare whole files or
 * listings, so a stray temporary file or a changed byte shows.
 */
#include "core/dot/memory/memory.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/words.h"
#include "core/dot/memory/internal.h"
#include "core/dot/memory/reserved.h"
#include "tests/support/outside_folder.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::memory {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Both ends are included, so 1 to 3 gives three lines. The suffix follows the value directly: "
// (pinned)" gives "- key1: value1 (pinned)".
std::string numbered_facts(int from, int to, std::string_view suffix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("- key{}: value{}{}\n", i, i, suffix);
  return text;
}

class MemoryTest : public ::testing::Test {
 protected:
  // The fixture does not create the "memory" folder, so a first apply has to make it.
  fs::path memory() const { return tmp_ / "memory" / "memory.md"; }
  // Generation 1 is the newest; a higher number is an older state.
  fs::path backup(unsigned generation) const { return tmp_ / "memory" / fmt::format("memory.md.bak.{}", generation); }

  // Returns how many lines the file holds after the write, not how many facts were given. A
  // failure is recorded and gives 0.
  std::size_t apply_ok(const std::vector<Fact>& facts, std::size_t limit = kProjectLineLimit) {
    auto applied = apply(memory(), limit, facts);
    EXPECT_TRUE(applied) << applied.error().full_message();
    return applied ? applied->lines : 0;
  }
  std::string read_ok() {
    auto text = read(memory());
    EXPECT_TRUE(text) << text.error().full_message();
    // A marker and not an empty string, so a failed read cannot pass for an empty memory.
    return text ? *text : std::string("<failed>");
  }

  TempDir tmp_;
  corvandel::testing::ScopedEnv home_{"CORVANDEL_HOME", (tmp_ / "home").string()};
};

TEST_F(MemoryTest, ReadingANeverWrittenProjectLeavesOnlyTheLockFile) {
  fs::path project = tmp_ / "project";
  fs::create_directory(project);
  // With neither a file nor a backup, a read succeeds with empty text and does not create
  // memory.md. It still makes the folder, the lock and the .gitignore.
  auto text = read(project_file(project));
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_EQ(*text, "");
  EXPECT_EQ(entries(project), std::set<std::string>{".corvandel"});
  EXPECT_EQ(entries(project / ".corvandel"), (std::set<std::string>{".gitignore", "memory.md.lock"}));
}

TEST_F(MemoryTest, PathsWithoutAFileNameAreRefused) {
  // A path with a trailing slash has an empty last component, and ".." names a folder, so neither
  // leaves a name for the file.
  for (fs::path path : {tmp_ / "memory/", tmp_ / "memory" / ".."}) {
    auto text = read(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error().message(), "invalid memory filename");
  }
}

TEST_F(MemoryTest, KeysDifferingInCaseShareOneLineSpelledAsTheLatest) {
  apply_ok({{"Test Runner", "pytest"}});
  // The count stays 1 because the key matches without regard to case; the line takes the new
  // spelling along with the new value.
  EXPECT_EQ(apply_ok({{"test RUNNER", "cargo test"}}), 1u);
  EXPECT_EQ(read_file(memory()), "- test RUNNER: cargo test\n");
  // Case is ignored beyond ASCII too, and two spellings within one call also end as one line with
  // the later value.
  apply_ok({{"ÉCOLE", "a"}, {"école", "b"}});
  EXPECT_EQ(read_file(memory()), "- test RUNNER: cargo test\n- école: b\n");
}

TEST_F(MemoryTest, PinnedLinesKeepTheirMarkAndValuesCannotPinThemselves) {
  write_file(memory(), "# Notes\n- Build: make (pinned)\n- style: tabs\n");
  // The mark belongs to the line in the file: "build" keeps it though the new fact lacks it. A
  // mark inside a value is taken out, so "style" stays unpinned, and "new" has no value left and
  // is not written.
  apply_ok({{"build", "ninja -C out"}, {"style", "spaces (pinned) please"}, {"new", "(pinned)"}});
  EXPECT_EQ(read_file(memory()), "# Notes\n- build: ninja -C out (pinned)\n- style: spaces please\n");
}

TEST_F(MemoryTest, AFullMemoryReplacesTheFirstUnpinnedFactInPlace) {
  // Two lines and the 28 from key3 to key30 make 30, exactly the user limit. The first line is
  // pinned, so the new fact takes the place of the second.
  write_file(memory(), "- first: kept (pinned)\n- second: evicted\n" + numbered_facts(3, 30));
  EXPECT_EQ(apply_ok({{"fresh", "value"}}, kUserLineLimit), 30u);
  auto lines = split_lines(read_file(memory()));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "- first: kept (pinned)");
  EXPECT_EQ(lines[1], "- fresh: value");
  EXPECT_EQ(lines[2], "- key3: value3");

  // The heading counts towards the 30 lines but is not a fact that can give way. With the other 29
  // pinned, the new fact is dropped and the file stays the same.
  write_file(memory(), "# heading\n" + numbered_facts(1, 29, " (pinned)"));
  std::string before = read_file(memory());
  EXPECT_EQ(apply_ok({{"dropped", "value"}}, kUserLineLimit), 30u);
  EXPECT_EQ(read_file(memory()), before);
}

TEST_F(MemoryTest, AHandEditedMemoryIsCutToTheLimitEvenWhenAFactReplacedALine) {
  write_file(memory(), numbered_facts(1, 60));
  // The fact changes a line that is already there, so it needs no room, yet the 60 lines are still
  // cut to 50 from the end. The changed key3 keeps its position.
  EXPECT_EQ(apply_ok({{"key3", "changed"}}), 50u);
  EXPECT_EQ(read_file(memory()), numbered_facts(1, 2) + "- key3: changed\n" + numbered_facts(4, 50));
}

Fact numbered(int n) { return Fact{fmt::format("key{}", n), fmt::format("value{}", n)}; }

std::vector<Fact> numbered_list(int from, int to) {
  std::vector<Fact> list;
  for (int n = from; n <= to; ++n) list.push_back(numbered(n));
  return list;
}

// Keeps the order of the facts, which matters because the results are compared as ordered lists.
std::vector<NotKept> full(const std::vector<Fact>& facts) {
  std::vector<NotKept> lost;
  for (const Fact& fact : facts) lost.push_back({fact, NotKeptReason::Full});
  return lost;
}

// A full memory replaces its first unpinned fact: the answer names what
// the file no longer holds, given or held before, and counts only the rest.
TEST_F(MemoryTest, AWriteSaysWhichFactsTheFileHoldsAndWhichItGaveUp) {
  std::vector<std::string> lines;
  // Facts 1 to 50 fill the empty memory. Then key51 replaces key1, the first unpinned fact, key52
  // replaces key51 in the same place, and so on until key60 stands first. Ten are lost, key1 and
  // key51 to key59, and 50 are kept.
  Applied applied = apply_lines(lines, kProjectLineLimit, numbered_list(1, 60));
  EXPECT_EQ(applied.lines, 50u);
  EXPECT_EQ(applied.kept, 50u);
  std::vector<Fact> lost = {numbered(1)};
  for (const Fact& fact : numbered_list(51, 59)) lost.push_back(fact);
  EXPECT_EQ(applied.not_kept, full(lost));
  // The lost facts were all given in this call and none was in the memory before it, so they count
  // as not kept and not as dropped.
  EXPECT_TRUE(applied.dropped.empty());
  EXPECT_EQ(lines.front(), "- key60: value60");

  // One fact a call into a full memory: each takes the place of the one
  // before it and says so.
  lines = split_lines(numbered_facts(1, 50));
  for (int n = 51; n <= 53; ++n) {
    applied = apply_lines(lines, kProjectLineLimit, {numbered(n)});
    EXPECT_EQ(applied.kept, 1u) << n;
    EXPECT_TRUE(applied.not_kept.empty()) << n;
    // The first call pushes out key1; after that, n = 52 pushes out key51 and n = 53 pushes out
    // key52.
    EXPECT_EQ(applied.dropped, full({numbered(n == 51 ? 1 : n - 1)})) << n;
  }

  // Every fact pinned: nothing gives way.
  lines = split_lines(numbered_facts(1, 30, " (pinned)"));
  applied = apply_lines(lines, kUserLineLimit, {{"new", "fact"}});
  EXPECT_EQ(applied.kept, 0u);
  EXPECT_EQ(applied.not_kept, full({{"new", "fact"}}));

  // A hand-edited memory over the limit loses its last lines.
  lines = split_lines("# notes\n" + numbered_facts(1, 31));
  applied = apply_lines(lines, kUserLineLimit, {{"key1", "changed"}});
  EXPECT_EQ(applied.kept, 1u);
  EXPECT_EQ(applied.dropped, full(numbered_list(30, 31)));
}

TEST_F(MemoryTest, FactsThatCannotBeLinesOrAreReplacedInTheSameWriteAreNotKept) {
  std::vector<std::string> lines;
  // One fact for each reason, reported in the order given. A key with a colon and a space is
  // refused because a line is split at its first such separator, so "url: http" would read back as
  // the key "url".
  Applied applied = apply_lines(lines, kProjectLineLimit,
                                {{"---", "x"}, {"key", "(pinned)"}, {"url: http", "x"}, {"Editor", "vim"}, {"editor", "emacs"}});
  EXPECT_EQ(lines, std::vector<std::string>{"- editor: emacs"});
  EXPECT_EQ(applied.kept, 1u);
  EXPECT_EQ(applied.not_kept, (std::vector<NotKept>{{{"---", "x"}, NotKeptReason::NoKey},
                                                    {{"key", "(pinned)"}, NotKeptReason::NoValue},
                                                    {{"url: http", "x"}, NotKeptReason::ColonInKey},
                                                    {{"Editor", "vim"}, NotKeptReason::Overwritten}}));
  EXPECT_TRUE(applied.dropped.empty()) << "a fact given a new value is not dropped";
}

TEST_F(MemoryTest, FactsAreWrittenCanonicalCutOrSkipped) {
  struct Case {
    Fact fact;
    std::string line;  // empty: skipped
  };
  const std::string long_key(130, 'k');
  // "é" takes two bytes, so the value has 201. The whole character is left out and 199 bytes
  // remain before the mark, which keeps the line valid UTF-8.
  const std::string long_value = std::string(199, 'v') + "é";  // the cut falls inside "é"
  // Dashes are stripped only at the start of a key, so "-x-y" becomes "x-y". Runs of spaces, tabs
  // and line breaks shrink to one space, which keeps a fact from spilling over into a second line.
  const Case cases[] = {
      {{"  --build    command ", "make  all\n\tnow"}, "- build command: make all now"},
      {{"-x-y", "1"}, "- x-y: 1"},
      {{"a\nb", "v"}, "- a b: v"},
      {{long_key, "v"}, "- " + std::string(120, 'k') + " …[truncated]: v"},
      {{"long", long_value}, "- long: " + std::string(199, 'v') + " …[truncated]"},
      {{"url: http", "x"}, ""},
      {{"---", "x"}, ""},
      {{"key", "  \n "}, ""},
      {{"key", "(pinned)"}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts with no lines, so an earlier fact can neither be overwritten nor be
    // mistaken for the result.
    std::vector<std::string> lines;
    apply_lines(lines, kProjectLineLimit, {c.fact});
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.fact.key;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.fact.key;
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // Only the first dash is stripped: the second comes after a space and stays as part of the key.
  EXPECT_EQ(canonical_key(" - -  a   b "), "- a b");
}

TEST_F(MemoryTest, FactsOfATextAreTheDashedLinesWithASeparator) {
  // The separator needs its spaces: "-b: 2" lacks one after the dash and "- c:3" one after the
  // colon, so neither is a fact. "d: e: f" splits at the first separator, an empty key is let
  // through, and the pinned mark stays in the value.
  auto found = facts("# head\n  - a: 1 (pinned)\r\n-b: 2\n- c:3\n- d: e: f\n- : empty key\n");
  EXPECT_EQ(found, (std::vector<Fact>{{"a", "1 (pinned)"}, {"d", "e: f"}, {"", "empty key"}}));
}

TEST_F(MemoryTest, FactsReadFromJsonNeedBothStrings) {
  auto fact = read_fact(nlohmann::json::parse(R"({"value":"v","key":"k","why":"ignored"})"));
  ASSERT_TRUE(fact) << fact.error().full_message();
  EXPECT_EQ(*fact, (Fact{"k", "v"}));
  // In turn: a missing value, a number as value, an array in place of an object, and a null key.
  for (const char* text :
       {R"({"key":"k"})", R"({"key":"k","value":1})", R"(["k","v"])", R"({"key":null,"value":"v"})"}) {
    EXPECT_FALSE(read_fact(nlohmann::json::parse(text))) << text;
  }
}

TEST_F(MemoryTest, TheSizeLimitAdmitsExactly65536Bytes) {
  apply_ok({{"small", "one"}});
  // The 8 bytes taken off are "- big: " with seven and the line break with one, so the file has
  // exactly the limit's size.
  std::string exact = "- big: " + std::string(kFileSizeLimit - 8, 'x') + "\n";
  ASSERT_EQ(exact.size(), kFileSizeLimit);
  write_file(memory(), exact);
  EXPECT_EQ(read_ok(), exact);

  // One byte over the limit makes the file count as unreadable, so the backup from the first write
  // is returned and put back in its place.
  write_file(memory(), exact + "y");
  EXPECT_EQ(read_ok(), "- small: one\n");
  EXPECT_EQ(read_file(memory()), "- small: one\n");

  // This text has 65527 bytes, and the new line "- c: " with 150 characters and a line break adds
  // 156. The total of 65683 is over the limit, so the write fails before the file or the newest
  // backup changes.
  std::string nearly_full = std::string(kFileSizeLimit - 10, '#') + "\n";
  write_file(memory(), nearly_full);
  auto too_large = apply(memory(), kProjectLineLimit, {{"c", std::string(150, 'd')}});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "memory exceeds size limit");
  EXPECT_EQ(read_file(memory()), nearly_full);
  EXPECT_EQ(read_file(backup(1)), "- small: one\n");
}

TEST_F(MemoryTest, AMissingOrEmptiedMemoryComesBackFromItsNewestBackup) {
  apply_ok({{"a", "1"}});
  apply_ok({{"b", "2"}});
  fs::remove(memory());
  // The newest backup already holds the result of the last write, not the state before it, so
  // nothing is lost by restoring it.
  EXPECT_EQ(read_ok(), "- a: 1\n- b: 2\n");
  EXPECT_EQ(read_file(memory()), "- a: 1\n- b: 2\n");

  // An empty file is treated like a missing one and restored.
  write_file(memory(), "");
  EXPECT_EQ(read_ok(), "- a: 1\n- b: 2\n");
  EXPECT_EQ(read_file(memory()), "- a: 1\n- b: 2\n");

  write_file(memory(), "\n");  // a line break alone is the user's choice
  EXPECT_EQ(read_ok(), "\n");
  EXPECT_EQ(read_file(memory()), "\n");
}

TEST_F(MemoryTest, AMissingMemoryWithAnUnreadableBackupFails) {
  // A folder where generation 1 should be cannot be read as a backup, so the search has to go on
  // to generation 2.
  fs::create_directories(backup(1));
  write_file(backup(2), "- old: one\n");
  EXPECT_EQ(read_ok(), "- old: one\n");  // generation 2 reads

  fs::remove(memory());
  fs::remove(backup(2));
  // Only the unreadable backup is left. The loss must be reported, not answered with empty text as
  // for a memory that was never written.
  auto text = read(memory());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "memory is missing and no valid backup was found");
  EXPECT_FALSE(fs::exists(memory()));
}

TEST_F(MemoryTest, InvalidUtf8IsRecoveredFromTheFirstReadableBackupOrReported) {
  apply_ok({{"a", "1"}});
  apply_ok({{"b", "2"}});
  // Both texts are invalid UTF-8: 0xff cannot occur in it, and 0xc3 needs a second byte that the
  // line break does not supply. Generation 2, from the write of "a", is the first that can be
  // read, so "b" is gone from the result.
  write_file(backup(1), "\xff\n");
  write_file(memory(), "- broken: \xc3\n");
  EXPECT_EQ(read_ok(), "- a: 1\n");
  EXPECT_EQ(read_file(memory()), "- a: 1\n");

  // With generation 2 removed no readable backup is left, so the read fails and the damaged file
  // keeps its bytes.
  fs::remove(backup(2));
  write_file(memory(), "\xfe");
  auto text = read(memory());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "could not recover memory");
  EXPECT_EQ(read_file(memory()), "\xfe");
}

// A hand edit the memory cannot hold is kept beside it before the newest
// backup takes its place, on a write as on a read; with no backup to take
// its place, it stays where it is.
TEST_F(MemoryTest, AHandEditIsSetAsideBeforeABackupTakesItsPlace) {
  // The byte 0xe9 opens a three-byte character in UTF-8 but is followed by a line break, so the
  // edit cannot be read as text.
  const std::string edit = "- a: 1\n- mine: caf\xe9\n";
  apply_ok({{"a", "1"}});
  write_file(memory(), edit);
  // This write first moves the edit aside, restores "- a: 1" from the backup and then adds "b".
  // The line "mine" is not merged in; it survives only in the copy set aside.
  apply_ok({{"b", "2"}});
  EXPECT_EQ(read_file(memory()), "- a: 1\n- b: 2\n");
  std::vector<std::string> aside;
  // Only the start of the copy's name is matched, so the test does not depend on how the rest is
  // chosen.
  for (const std::string& name : entries(tmp_ / "memory")) {
    if (name.starts_with("memory.md.not-utf-8-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(tmp_ / "memory" / aside[0]), edit);

  const fs::path lone = tmp_ / "lone" / "memory.md";
  write_file(lone, edit);
  auto text = read(lone);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "could not recover memory");
  // Without a backup no copy is set aside: the folder holds only the edit itself and the lock.
  EXPECT_EQ(entries(lone.parent_path()), (std::set<std::string>{"memory.md", "memory.md.lock"}));
  EXPECT_EQ(read_file(lone), edit);
}

TEST_F(MemoryTest, EightWritesKeepSevenGenerationsWithTheNewestFirst) {
  for (int i = 1; i <= 8; ++i) apply_ok({{fmt::format("write{}", i), "done"}});
  // Generation g holds the state after write 9 - g: generation 1 the result of write 8, generation
  // 7 that of write 2 with its two lines. The state after write 1 has been pushed out.
  EXPECT_EQ(read_file(backup(1)), read_file(memory()));
  EXPECT_EQ(read_file(backup(7)), "- write1: done\n- write2: done\n");
  EXPECT_EQ(read_file(backup(6)), "- write1: done\n- write2: done\n- write3: done\n");
  EXPECT_FALSE(fs::exists(tmp_ / "memory" / "memory.md.bak.8"));
  EXPECT_EQ(entries(tmp_ / "memory").size(), 9u);  // file, lock, seven backups: no temporary left
}

TEST_F(MemoryTest, LinksAndFoldersInPlaceOfMemoryFilesAreRefusedUntouched) {
  write_file(tmp_ / "elsewhere.md", "- secret: kept\n");
  fs::create_directories(tmp_ / "memory");
  fs::create_symlink(tmp_ / "elsewhere.md", memory());
  EXPECT_FALSE(read(memory()));
  EXPECT_FALSE(apply(memory(), kProjectLineLimit, {{"a", "b"}}));
  EXPECT_EQ(read_file(tmp_ / "elsewhere.md"), "- secret: kept\n");
  EXPECT_TRUE(fs::is_symlink(memory()));

  fs::remove(memory());
  // The lock's name has to be free before the link can be made there.
  fs::remove(tmp_ / "memory" / "memory.md.lock");
  fs::create_symlink(tmp_ / "elsewhere.md", tmp_ / "memory" / "memory.md.lock");
  // Now the lock is the link. The write must fail without creating the memory file and without
  // touching the link's target.
  EXPECT_FALSE(apply(memory(), kProjectLineLimit, {{"a", "b"}}));
  EXPECT_FALSE(fs::exists(memory()));
  EXPECT_EQ(read_file(tmp_ / "elsewhere.md"), "- secret: kept\n");
}

// A project's memory is reached from the project's folder: never through a
// link, and never in a ".corvandel" that is Corvandel's own home.
TEST_F(MemoryTest, AProjectMemoryIsNeverReadOrWrittenOutsideTheProject) {
  struct Case {
    const char* at;  // none: the project's ".corvandel" is the home, the folder outside
    const char* to;  // empty: the outside folder
  };
  // The rounds are: the whole ".corvandel" as a link to the outside folder, only memory.md as a
  // link to the file there, and no link but a ".corvandel" that is itself the home.
  for (const Case& link : {Case{".corvandel", ""}, Case{".corvandel/memory.md", "memory.md"}, Case{nullptr, ""}}) {
    SCOPED_TRACE(link.at == nullptr ? "home" : link.at);
    // Each round builds its tree anew, so a link or file from the one before cannot affect it.
    fs::remove_all(tmp_ / "case");
    const fs::path project = tmp_ / "case/project";
    const fs::path outside_folder = link.at == nullptr ? project / ".corvandel" : tmp_ / "case/outside";
    const corvandel::testing::OutsideFolder outside(outside_folder, {{"memory.md", "- secret: outside\n"}});
    // Set only in the round without a link, and declared inside the loop so that the setting ends
    // with that round.
    std::optional<corvandel::testing::ScopedEnv> home;
    if (link.at == nullptr) {
      home.emplace("CORVANDEL_HOME", outside_folder.string());
    } else {
      outside.link_from(project / link.at, link.to);
    }
    auto text = read(project_file(project));
    // The read may fail or succeed; what counts is that the outside text does not appear in an
    // answer.
    EXPECT_TRUE(!text || text->find("outside") == std::string::npos);
    (void)apply(project_file(project), kProjectLineLimit, {{"inside", "yes"}});
    // The result of the write is ignored on purpose, since the rule is only that the outside
    // folder stays as it was.
    EXPECT_TRUE(outside.unchanged());
  }
}

TEST_F(MemoryTest, ConcurrentWritersLoseNoFact) {
  // 8 threads with 5 facts each make 40 lines, below the project limit of 50. No fact has to give
  // way, so a missing key can only mean that one writer overwrote another's work.
  constexpr int kThreads = 8;
  constexpr int kFactsEach = 5;
  std::vector<std::thread> threads;
  // Elements of type char are separate memory locations, so threads can write to different ones
  // without a race; vector<bool> packs its bits and would not allow that.
  std::vector<char> succeeded(kThreads * kFactsEach, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run. It
    // picks the slot: thread 2 with fact 3 writes to 13.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFactsEach; ++i) {
        auto applied = apply(memory(), kProjectLineLimit, {{fmt::format("thread{} fact{}", t, i), "x"}});
        succeeded[t * kFactsEach + i] = applied.has_value();
      }
    });
  }
  // The results and the file may be looked at only after every writer has ended.
  for (auto& thread : threads) thread.join();
  for (int n = 0; n < kThreads * kFactsEach; ++n) EXPECT_TRUE(succeeded[n]) << n;
  std::set<std::string> keys;
  for (const auto& fact : facts(read_file(memory()))) keys.insert(fact.key);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kFactsEach));
}

TEST(MemoryReserved, KeysThatBeginWithTheProgramsOwnWordsAreReserved) {
  struct Case {
    const char* key;
    bool reserved;
  };
  // Case is ignored, and spaces, "_", "-" and ":" between words count alike. A match at the start
  // is enough, so "runtime" is reserved through "run", while "my run" is not. "brain" and "build"
  // alone are free: they need their second word.
  const Case cases[] = {
      {"Brain_Model:", true},     {"brain-model", true},       {"BRAIN   MODEL name", true},
      {"test", true},             {"testing", true},           {"Test-Command", true},
      {"test_command: npm", true}, {"build command", true},    {"Build:Command", true},
      {"run x", true},            {"runtime", true},           {"command", true},
      {"script", true},           {"  -test", true},           {"build", false},
      {"the test command", false}, {"my run", false},          {"brain", false},
      {"", false},                {"unit-tests run", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved::is_reserved_key(c.key), c.reserved) << c.key;
}

TEST(MemoryIndex, SectionsComeUserFirstAndLeaveOutHeadingsAndBlankLines) {
  // Headings and blank lines from the files are left out and the spaces around a line trimmed.
  // Only the first five tasks are shown, so "t6" is missing.
  std::string index = render_index("# Me\n\n- name: Ada\n", "  - tests: ctest  \n",
                                   {"t1", "t2", "t3", "t4", "t5", "t6"});
  EXPECT_EQ(index,
            "## About the user\n- name: Ada\n\n"
            "## About this project\n- tests: ctest\n\n"
            "## Recent tasks\nt1\nt2\nt3\nt4\nt5\n\n");
  // A section with no lines left gets no heading, so a memory that holds only a heading gives an
  // empty index.
  EXPECT_EQ(render_index("# only a heading\n\n", "", {}), "");

  // The line has 240 characters but 241 bytes, as "é" takes two. The cut leaves out the whole
  // character, never half of it.
  std::string long_line = std::string(239, 'a') + "é";
  EXPECT_EQ(render_index(long_line, "", {}), "## About the user\n" + std::string(239, 'a') + " …[truncated]\n\n");
}

TEST(MemoryIndex, ALongUserMemoryStopsWithinTheBudgetAndSaysWhatIsLeftOut) {
  std::string user;
  std::string value;
  for (int i = 0; i < 80; ++i) value += "ü";  // two bytes, one character
  // A line has 91 characters, 11 before the value and 80 in it, or 92 with its line break. 200 of
  // them make 18400 characters, which is meant to go well past the budget.
  for (int i = 0; i < 200; ++i) user += fmt::format("- fact{:03}: {}\n", i, value);
  std::string index = render_index(user, "- build: make\n", {"done task"});

  // The budget counts characters and not bytes, which makes a difference here since each "ü" takes
  // two bytes.
  EXPECT_LE(util::char_count(index), kIndexBudget);
  // The number of lines that fit is counted from the output, not fixed in the test. If 60 were
  // shown, the closing note would have to say 140.
  size_t shown = 0;
  for (const auto& line : split_lines(index)) shown += line.starts_with("- fact") ? 1 : 0;
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 200u);
  std::string ending = fmt::format("(… {} more lines in the file)\n\n## About this project\n", 200 - shown);
  EXPECT_NE(index.find(ending), std::string::npos) << index;
  // The long user section may not push out what follows: the project and task sections are still
  // there in full.
  EXPECT_TRUE(index.ends_with("## About this project\n- build: make\n\n## Recent tasks\ndone task\n\n"));
}

}  // namespace
}  // namespace corvandel::dot::memory
