/*
 * Exercises the workspace search on real temporary folders: which entries are visited, how text
 * and paths are compared, what position and text a match carries, and where each limit cuts in.
 * Most tests write files through the fixture and search with find(), which lifts the time limit so
 * that a slow machine cannot change the result. The refusal and cancellation tests call
 * search_cancellable directly. Reaching a limit gives a successful result marked truncated, while
 * a refusal or a cancellation gives an error.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/workspace/workspace_search/search_within.h"
#include "core/workspace/workspace_search/workspace_search.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_search {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

const IsCancelled kNever = [] { return false; };

// The search without its clock, which a busy machine could reach.
Result<SearchResults> unhurried(const fs::path& root, std::string_view query, bool content = true,
                                bool case_sensitive = false) {
  return internal::search_within(root, query, content, case_sensitive, kNever, testing::kUnhurried);
}

class Search : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "project"; }
  void write(const std::string& relative, const std::string& content) { write_file(root() / relative, content); }
  SearchResults find(std::string_view query, bool content = true, bool case_sensitive = false) {
    auto results = unhurried(root(), query, content, case_sensitive);
    // The message is built only when the expectation fails, so error() is not called on a good
    // result. The check does not end the test, hence the empty fallback on the next line.
    EXPECT_TRUE(results) << results.error().full_message();
    return results ? *results : SearchResults{};
  }
  static std::vector<std::string> paths(const SearchResults& results) {
    std::vector<std::string> out;
    for (const SearchMatch& match : results.matches) out.push_back(match.path);
    return out;
  }

  // Must stay above the two environment members, whose initialisers use its path and run in order
  // of declaration.
  TempDir dir_;
  // The user's own global excludes stay out of these tests.
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
};

TEST_F(Search, RefusesBeforeWalking) {
  write("a.txt", "x");
  const auto never = [] { return false; };
  // The limit is inclusive and counts bytes: 512 pass and 513 are refused.
  EXPECT_TRUE(search_cancellable(root(), std::string(512, 'q'), true, false, never));
  EXPECT_EQ(search_cancellable(root(), std::string(513, 'q'), true, false, never).error().message(),
            "search text is limited to 512 bytes");
  EXPECT_EQ(search_cancellable(root() / "a.txt", "x", true, false, never).error().message(),
            "project directory is unavailable");
  EXPECT_EQ(search_cancellable(root(), "x", true, false, [] { return true; }).error().message(), "Search cancelled");
}

TEST_F(Search, BlankContentQueryFindsNothingButAnEmptyPathQueryListsFiles) {
  write("b.txt", "   \n");
  write("a/c.txt", "x");
  const SearchResults blank = find("   ");
  EXPECT_TRUE(blank.matches.empty());
  EXPECT_FALSE(blank.truncated);
  // The file b.txt does contain three spaces, so a count of zero shows that a blank query is
  // answered without visiting anything.
  EXPECT_EQ(blank.scanned, 0u);
  const SearchResults all = find("", false);
  EXPECT_EQ(paths(all), (std::vector<std::string>{"a/c.txt", "b.txt"}));
  EXPECT_EQ(all.scanned, 4u);  // the project, "a" and the two files
  nlohmann::ordered_json json = all;
  // The ordered JSON type keeps keys in insertion order, so the dump can be compared as text. A
  // path match has null for line and column and an empty text.
  EXPECT_EQ(json.dump(),
            R"({"matches":[{"path":"a/c.txt","line":null,"column":null,"text":""},)"
            R"({"path":"b.txt","line":null,"column":null,"text":""}],"truncated":false,"scanned":4,"skipped":0})");
}

TEST_F(Search, SkipsDependencyFoldersAndIgnoredFilesButNotDotFiles) {
  // The folder makes the project a repository, without which .gitignore would not apply.
  fs::create_directories(root() / ".git");
  write(".gitignore", "generated/\n");
  // The name "target" is skipped only as a folder: target/t.rs is left out, but src/target is a
  // plain file and is found.
  for (const char* path : {"node_modules/m.js", ".git/config", "target/t.rs", "deep/build/b.c", "generated/g.c",
                           ".env", "src/target", "src/.hidden/h.c", "dist-ui/x", ".corvandel/notes"}) {
    write(path, "needle\n");
  }
  EXPECT_EQ(paths(find("needle")), (std::vector<std::string>{".env", "src/.hidden/h.c", "src/target"}));
  EXPECT_EQ(paths(find("target", false)), (std::vector<std::string>{"src/target"}));
}

TEST_F(Search, ContentSearchNeverMatchesOnThePathAndPathSearchNeverReads) {
  write("needle.txt", "nothing here\n");
  write("other.txt", "a needle inside\n");
  EXPECT_EQ(paths(find("needle")), (std::vector<std::string>{"other.txt"}));
  const SearchResults by_name = find("needle", false);
  ASSERT_EQ(by_name.matches.size(), 1u);
  EXPECT_EQ(by_name.matches[0].path, "needle.txt");
  EXPECT_FALSE(by_name.matches[0].line.has_value());
  EXPECT_TRUE(by_name.matches[0].text.empty());
}

TEST_F(Search, ComparesCaseAsAskedWithFullUnicodeLowerCase) {
  write("a.txt", "Hello\nHELLO\nhello\nhElLo\n");
  write("b.txt", "ÉCOLE\nécole\n");
  EXPECT_EQ(find("hello").matches.size(), 4u);
  EXPECT_EQ(find("hello", true, true).matches.size(), 1u);
  // Lowering ASCII letters alone would leave É and é apart and find only one of the two lines.
  EXPECT_EQ(find("École").matches.size(), 2u);
  EXPECT_EQ(find("ÉCOLE", true, true).matches.size(), 1u);
  EXPECT_EQ(find("B.TXT", false).matches.size(), 1u);
}

TEST_F(Search, OneMatchPerLineWithItsUtf16Column) {
  write("a.txt",
        "x foo foo foo\n"
        "ab\xf0\x9f\x98\x80q\n"  // a character outside the BMP counts two units
        "\xc4\xb0Q\r\n"          // "İ" lowers to two characters: the column still counts one
        "tail\r\n");
  const SearchResults foo = find("foo");
  ASSERT_EQ(foo.matches.size(), 1u);
  EXPECT_EQ(foo.matches[0].line, 1u);
  EXPECT_EQ(foo.matches[0].column, 3u);
  EXPECT_EQ(foo.matches[0].text, "x foo foo foo");
  const SearchResults q = find("q");
  ASSERT_EQ(q.matches.size(), 2u);
  // Columns start at 1 and count UTF-16 units: a is 1, b is 2, the emoji takes 3 and 4, so q is 5.
  EXPECT_EQ(q.matches[0].column, 5u);
  EXPECT_EQ(q.matches[1].line, 3u);
  EXPECT_EQ(q.matches[1].column, 2u);
  EXPECT_EQ(q.matches[1].text, "\xc4\xb0Q");
  EXPECT_EQ(find("q", true, true).matches.size(), 1u);
  EXPECT_TRUE(find("tail\r").matches.empty()) << "the carriage return ending a line is not part of it";
  EXPECT_TRUE(find("foo\nab").matches.empty()) << "matches never span lines";
}

TEST_F(Search, CutsLongLinesToThreeHundredCharacters) {
  std::string line;
  for (int i = 0; i < 400; ++i) line += "é";
  write("a.txt", line + "needle\n");
  const SearchResults results = find("needle");
  ASSERT_EQ(results.matches.size(), 1u);
  // Each é takes two bytes, so 300 characters are 600 bytes. The column still counts in the whole
  // line, so the match at 401 lies beyond the text returned.
  EXPECT_EQ(results.matches[0].text, line.substr(0, 600));
  EXPECT_EQ(results.matches[0].column, 401u);
}

TEST_F(Search, CountsWhatItCannotReadAsSkipped) {
  write("big.txt", std::string(2 * 1024 * 1024, 'n') + "needle\n");
  // The explicit length of 7 keeps the zero byte, which a plain C string would lose.
  write("nul.bin", std::string("needle\0", 7));
  write("latin1.txt", "needle caf\xe9\n");
  write("bad\xff.txt", "needle\n");
  write("good.txt", "needle\n");
  const SearchResults results = find("needle");
  EXPECT_EQ(paths(results), (std::vector<std::string>{"good.txt"}));
  // The four are the file just over 2 MiB, the one with a zero byte, the one whose text is not
  // UTF-8 and the one whose name is not. The scan count of 6 is the project folder plus all five
  // files, so skipped files are counted there too.
  EXPECT_EQ(results.skipped, 4u);
  EXPECT_EQ(results.scanned, 6u);
  EXPECT_FALSE(results.truncated);
}

TEST_F(Search, StopsAtThreeHundredMatches) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "needle\n";
  write("a.txt", lines);
  write("b.txt", lines);
  const SearchResults results = find("needle");
  EXPECT_EQ(results.matches.size(), 300u);
  EXPECT_TRUE(results.truncated);
  // Matches are ordered by path and then by line, so the cut leaves all 200 from a.txt and the
  // first 100 from b.txt.
  for (std::size_t i = 1; i < results.matches.size(); ++i) {
    const SearchMatch& a = results.matches[i - 1];
    const SearchMatch& b = results.matches[i];
    EXPECT_TRUE(a.path < b.path || (a.path == b.path && *a.line < *b.line)) << i;
  }

  // Exactly 300 matches must not set the flag, which reports that something was left out and not
  // merely that the limit was reached.
  TempDir exact;
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += "needle\n";
  write_file(exact.path() / "a.txt", three_hundred);
  auto full = unhurried(exact.path(), "needle");
  EXPECT_EQ(full->matches.size(), 300u);
  EXPECT_FALSE(full->truncated) << "nothing was left unread";
}

TEST_F(Search, StopsAtTheContentAndEntryLimits) {
  const std::string mebibyte(1024 * 1024, 'x');
  for (int i = 0; i < 33; ++i) write("big/" + std::to_string(i), mebibyte);
  const SearchResults content = find("needle");
  EXPECT_TRUE(content.truncated);
  EXPECT_EQ(content.scanned, 2u + 33u);  // the project, "big" and every file counted before the limit
  EXPECT_FALSE(find("needle", false).truncated) << "path searches read no content";

  TempDir many;
  // With the root and "f" this makes 20002 entries, two more than the search will count.
  for (int i = 0; i < 20000; ++i) write_file(many.path() / "f" / std::to_string(i), "");
  auto names = unhurried(many.path(), "absent", false);
  EXPECT_TRUE(names->truncated);
  EXPECT_EQ(names->scanned, 20000u);
  auto listed = unhurried(many.path(), "", false);
  EXPECT_TRUE(listed->truncated);
  // An empty path query matches every file, so here the match limit ends the search instead.
  EXPECT_EQ(listed->matches.size(), 300u);
}

TEST_F(Search, VisitsFortyLevels) {
  fs::path folder = root();
  // Three folders more than can match, so the files in folders 40 to 42 prove the cut.
  for (int level = 1; level <= 42; ++level) {
    folder /= "d";
    write_file(folder / "f.txt", "needle\n");
  }
  // A file in the 39th folder lies 40 levels down; the next is deeper.
  EXPECT_EQ(find("needle").matches.size(), 39u);
}

TEST_F(Search, StopsWhenCancelled) {
  for (int i = 0; i < 50; ++i) write("f" + std::to_string(i), "needle\n");
  int calls = 0;
  // Turns true on the eleventh call, so the search has to keep asking while it works. Matches
  // found by then are dropped in favour of the error.
  auto cancelled = search_cancellable(root(), "needle", true, false, [&calls] { return ++calls > 10; });
  EXPECT_EQ(cancelled.error().message(), "Search cancelled");
}

TEST_F(Search, StopsWhenTheTimeIsUp) {
  write("a.txt", "needle\n");
  // A negative allowance has run out before the first entry, which gives an empty truncated result
  // and not an error.
  auto late = internal::search_within(root(), "needle", true, false, kNever, std::chrono::nanoseconds(-1));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->truncated);
  EXPECT_EQ(late->scanned, 0u);
}

}  // namespace
}  // namespace corvandel::workspace_search
