/*
 * Checks ignore rules on three levels: one pattern against one text, one parsed file against a
 * path, and the stack of ignore files that applies to a search root. The largest test takes its
 * expected answers from git itself, running check-ignore over a fixture repository and comparing
 * path by path. The stack tests point HOME and XDG_CONFIG_HOME into a temporary folder, so the
 * excludes of whoever runs them cannot change the outcome.
 */
#include "core/workspace/workspace_search/ignore_rules.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_search {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

TEST(Wildmatch, FollowsGitsPathnameRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"foo", "foo", true},
      {"foo", "foobar", false},
      {"*.c", "main.c", true},
      {"*.c", "src/main.c", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"foo/**", "foo/a/b", true},
      {"foo/**", "foo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/*/b", "a/x/y/b", false},
      {"a**b", "a/b", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[[:digit:]]x", "7x", true},
      {"[[:upper:]]x", "ax", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"*", "", true},
      {"a[", "a[", false},  // an unclosed class never matches
  };
  for (const Case& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(IgnoreFile, ParsesLinesAsGitDoes) {
  const IgnoreFile file = IgnoreFile::parse(
      "# comment\n\n*.log\n!keep.log\nbuild/\n/top.txt\ndocs/*.md\n\\#hash\nspace\\ \ntrail   \r\n\\!bang\n");
  struct Case {
    const char* path;
    bool is_directory;
    Verdict expected;
  };
  // None means that no rule matched, while Keep means that a negated rule matched last: "keep.log"
  // hits *.log first and then !keep.log, and the later line wins. A slash at the front or in the
  // middle ties a pattern to the file's own folder, which is why "src/top.txt" gets None.
  const Case cases[] = {
      {"a.log", false, Verdict::Ignore},
      {"deep/a.log", false, Verdict::Ignore},
      {"keep.log", false, Verdict::Keep},
      {"build", true, Verdict::Ignore},
      {"build", false, Verdict::None},
      {"src/build", true, Verdict::Ignore},
      {"top.txt", false, Verdict::Ignore},
      {"src/top.txt", false, Verdict::None},
      {"docs/a.md", false, Verdict::Ignore},
      {"docs/sub/a.md", false, Verdict::None},
      {"#hash", false, Verdict::Ignore},
      {"# comment", false, Verdict::None},
      {"space ", false, Verdict::Ignore},
      {"trail", false, Verdict::Ignore},
      {"!bang", false, Verdict::Ignore},
  };
  for (const Case& c : cases) EXPECT_EQ(file.match(c.path, c.is_directory), c.expected) << c.path;
}

// Every file and folder below `root`, relative, folders marked.
void list_tree(const fs::path& root, std::vector<std::pair<std::string, bool>>& out) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Skipping the entry alone would still let the iterator descend into .git and list its
      // contents.
      it.disable_recursion_pending();
      continue;
    }
    out.emplace_back(fs::relative(it->path(), root).string(), it->is_directory());
  }
}

TEST(IgnoreStack, AgreesWithGitCheckIgnore) {
  TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  // Makes git pass over the machine's system-wide configuration, which could name excludes of its
  // own.
  ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
  write_file(dir.path() / "home/.gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = ~/my-excludes\n");
  write_file(dir.path() / "home/my-excludes", "*.global\n/anchored.global\n");

  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  corvandel::testing::git_in(repo, {"init", "-q"});
  write_file(repo / ".gitignore",
             "*.log\n!keep.log\nbuild/\n/rootonly.txt\ndocs/*.md\n!docs/keep.md\n**/gen/**\nfoo/**/bar\n"
             "\\#hash\n*.tmp   \n[abc]x.c\nlocal\n");
  // The closing !local undoes both the "local/" above it and the root's "local", so sub/local/f
  // stays visible while src/local/f is ignored.
  write_file(repo / "sub/.gitignore", "!important.log\nlocal/\n/anchored.txt\n!local\n");
  // The repository's exclude file outranks the user's global excludes, so !keep.global wins over
  // *.global from my-excludes.
  write_file(repo / ".git/info/exclude", "excluded.txt\n!keep.global\n");
  for (const char* file :
       {"a.log", "keep.log", "build/out.o", "src/build", "rootonly.txt", "sub/rootonly.txt", "docs/a.md",
        "docs/keep.md", "docs/sub/b.md", "x/gen/y.c", "gen.c", "foo/bar", "foo/a/b/bar", "#hash", "a.tmp", "ax.c",
        "dx.c", "sub/important.log", "sub/other.log", "sub/local/f", "sub/anchored.txt", "sub/deep/anchored.txt",
        "excluded.txt", "sub/excluded.txt", "x.global", "keep.global", "anchored.global", "sub/anchored.global",
        "local", "src/local/f", "normal.txt"}) {
    write_file(repo / file, "x");
  }

  std::vector<std::pair<std::string, bool>> paths;
  list_tree(repo, paths);
  // With -v git prints the rule that decided each path, and -n adds the paths that no rule
  // matched, with the rule fields left empty.
  std::vector<std::string> args = {"check-ignore", "-v", "-n", "--"};
  for (const auto& [path, is_directory] : paths) args.push_back(path);
  std::set<std::string> git_ignored;
  std::istringstream lines(corvandel::testing::git_in(repo, args));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string source = line.substr(0, tab);
    // A line reads source:number:pattern, a tab, then the path. For ".gitignore:1:*.log" the text
    // after the second colon is "*.log". This needs a source path without colons.
    const std::string pattern = source.substr(source.find(':', source.find(':') + 1) + 1);
    // With -v git also reports a path whose last match is a negated pattern, so a leading '!'
    // means kept, not ignored.
    if (!pattern.empty() && pattern.front() != '!') git_ignored.insert(line.substr(tab + 1));
  }
  ASSERT_GE(git_ignored.size(), 18u);  // the fixture exercises most rules

  IgnoreStack stack = IgnoreStack::for_root(repo);
  for (const auto& [path, is_directory] : paths) {
    EXPECT_EQ(stack.ignored(repo, path, is_directory), git_ignored.count(path) == 1) << path;
  }
  // A search of a folder inside the repository applies the folders above it.
  IgnoreStack from_sub = IgnoreStack::for_root(repo / "sub");
  // The root's *.log reaches down to other.log, the nearer sub/.gitignore brings important.log
  // back, and x.global is caught by the user's excludes file.
  EXPECT_TRUE(from_sub.ignored(repo / "sub", "other.log", false));
  EXPECT_FALSE(from_sub.ignored(repo / "sub", "important.log", false));
  EXPECT_TRUE(from_sub.ignored(repo / "sub", "x.global", false));
}

TEST(IgnoreStack, DotIgnoreAppliesEverywhereAndOutranksGitignore) {
  TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  write_file(dir.path() / "xdg/git/ignore", "*.global\n");
  const fs::path plain = dir.path() / "plain";
  write_file(plain / ".gitignore", "*.txt\n");
  write_file(plain / ".ignore", "*.bak\n");
  write_file(plain / "sub/.ignore", "!keep.bak\n");
  IgnoreStack outside = IgnoreStack::for_root(plain);
  EXPECT_FALSE(outside.ignored(plain, "a.txt", false)) << ".gitignore applies only in a repository";
  EXPECT_FALSE(outside.ignored(plain, "a.global", false)) << "so do the global excludes";
  EXPECT_TRUE(outside.ignored(plain, "a.bak", false));
  // The .ignore file in the deeper folder overrules the *.bak from the folder above it.
  EXPECT_FALSE(outside.ignored(plain, "sub/keep.bak", false));

  const fs::path repo = dir.path() / "repo";
  // An empty .git folder is enough for the stack to see a repository here, and git itself is not
  // run in this test.
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*.txt\n");
  write_file(repo / ".ignore", "!keep.txt\n");
  write_file(dir.path() / ".gitignore", "*.md\n");  // above the repository: not applied
  IgnoreStack inside = IgnoreStack::for_root(repo);
  EXPECT_TRUE(inside.ignored(repo, "a.txt", false));
  EXPECT_FALSE(inside.ignored(repo, "keep.txt", false));
  EXPECT_FALSE(inside.ignored(repo, "a.md", false));
  EXPECT_TRUE(inside.ignored(repo, "a.global", false));
}

}  // namespace
}  // namespace corvandel::workspace_search
