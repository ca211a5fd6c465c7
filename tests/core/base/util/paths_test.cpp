/*
 * Checks how folders are chosen from the environment, how paths are compared and searched, how the
 * newest files of a tree are listed, and a few text helpers that go with them. The environment
 * tests put variables in place with ScopedEnv objects and call the function while those objects
 * are alive. The file tests build a small tree in a TempDir and give files fixed times where order
 * matters. The listing of newest files is also checked against an independent model, a plain walk
 * followed by a stable sort.
 */
#include "core/base/util/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/util/internal.h"
#include "core/base/util/text.h"
#include "core/base/util/walk.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

TEST(HomeDir, FallsBackFromHomeToUserprofileToRoot) {
  ScopedEnv home("HOME", std::nullopt);
  {
    // Lives in its own block so that this setting is over before USERPROFILE is set differently
    // below.
    ScopedEnv profile("USERPROFILE", "/users/p");
    EXPECT_EQ(home_dir(), "/users/p");
  }
  ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(home_dir(), "/");
  ScopedEnv empty_home("HOME", "");
  // A HOME that is set but empty is returned as it is. Falling back would have given "/" here,
  // since USERPROFILE is still unset.
  EXPECT_EQ(home_dir(), "");
}

TEST(EnvPath, ExpandsTildeOnlyAsWholeFirstComponent) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "~/default"},  // the default is returned untouched
      {"~", "/home/me"},
      {"~/", "/home/me"},
      {"~/data", "/home/me/data"},
      {"~other/x", "~other/x"},
      {"rel/x", "rel/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv var("CORVANDEL_TEST_PATH", c.value);
    // Compared as text, because path equality goes by components and would let a doubled slash
    // pass.
    EXPECT_EQ(env_path("CORVANDEL_TEST_PATH", "~/default").native(), c.expected)
        << c.value.value_or("(unset)");
  }
}

TEST(CorvandelHome, EnvironmentFirstWithTildeExpandedOrKept) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::optional<std::string> value;
    std::string expanded;
    std::string kept;
  } cases[] = {
      {std::nullopt, "/home/me/.corvandel", "/home/me/.corvandel"},
      {"/srv/corvandel", "/srv/corvandel", "/srv/corvandel"},
      {"~/x", "/home/me/x", "~/x"},
      {"", "", ""},  // set but empty still counts
  };
  for (const auto& c : cases) {
    ScopedEnv var("CORVANDEL_HOME", c.value);
    EXPECT_EQ(corvandel_home().native(), c.expanded) << c.value.value_or("(unset)");
    // Keep changes the result only for a value that begins with a tilde. The default under the
    // home folder is spelled out in both modes.
    EXPECT_EQ(corvandel_home(HomeTilde::Keep).native(), c.kept) << c.value.value_or("(unset)");
    // Presence is what counts, not content: an empty value is still a value, as in the last row.
    EXPECT_EQ(corvandel_home_from_env().has_value(), c.value.has_value());
  }
}

TEST(AppDataDir, AnAbsoluteXdgDataHomeElseTheHomeFoldersLocalShare) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/home/me/.local/share/dev.corvandel.terminal"},
      {"", "/home/me/.local/share/dev.corvandel.terminal"},
      {"relative/data", "/home/me/.local/share/dev.corvandel.terminal"},
      {"/srv/data", "/srv/data/dev.corvandel.terminal"},
  };
  for (const Case& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.value);
    EXPECT_EQ(app_data_dir(), c.expected) << c.value.value_or("unset");
  }
}

TEST(CheckHome, AHomeThatExistsAndFoldersThatMayBeMadeInsideExistingOnes) {
  TempDir dir;
  const std::string home = dir.path().string();
  write_file(dir / "file", "x");
  const std::string file = (dir / "file").string();
  // Two levels are missing, `gone` and `x` inside it. That sets this path apart from `home +
  // "/new"`, whose parent exists and which is therefore accepted as a new Corvandel home.
  const std::string missing = (dir / "gone/x").string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"no home", {{"HOME", std::nullopt}}, "HOME is not set: set HOME to your home folder."},
      {"no home, a Corvandel home", {{"HOME", std::nullopt}, {"CORVANDEL_HOME", home}},
       "HOME is not set: set HOME to your home folder."},
      {"empty home", {{"HOME", ""}}, "HOME is empty: set HOME to your home folder."},
      {"relative home", {{"HOME", "rel"}}, "HOME is \"rel\", not an absolute path: set HOME to your home folder."},
      {"missing home", {{"HOME", missing}},
       "HOME names " + missing + ", which does not exist: set HOME to your home folder."},
      {"home a file", {{"HOME", file}}, "HOME names " + file + ", which is not a folder: set HOME to your home folder."},
      {"missing profile folder", {{"HOME", std::nullopt}, {"USERPROFILE", missing}},
       "USERPROFILE names " + missing + ", which does not exist: set HOME to your home folder."},
      {"home", {{"HOME", home}}, ""},
      {"new Corvandel home", {{"HOME", home}, {"CORVANDEL_HOME", home + "/new"}}, ""},
      {"Corvandel home of the current folder", {{"HOME", home}, {"CORVANDEL_HOME", ""}}, ""},
      {"Corvandel home in a missing folder", {{"HOME", home}, {"CORVANDEL_HOME", missing}},
       "CORVANDEL_HOME names " + missing + ", inside " + home +
           "/gone, which does not exist: set CORVANDEL_HOME to an existing folder, or to a new one inside an "
           "existing folder."},
      {"Corvandel home a file", {{"HOME", home}, {"CORVANDEL_HOME", file}},
       "CORVANDEL_HOME names " + file +
           ", which is not a folder: set CORVANDEL_HOME to an existing folder, or to a new one inside an existing "
           "folder."},
      {"relative XDG folder, ignored", {{"HOME", home}, {"XDG_DATA_HOME", "gone/x"}}, ""},
      {"XDG folder a file", {{"HOME", home}, {"XDG_STATE_HOME", file}},
       "XDG_STATE_HOME names " + file +
           ", which is not a folder: set XDG_STATE_HOME to a folder that exists or can be made, or unset it."},
      {"XDG folder below a file", {{"HOME", home}, {"XDG_CACHE_HOME", file + "/a/b"}},
       "XDG_CACHE_HOME names " + file +
           "/a/b, which cannot be made (Not a directory): set XDG_CACHE_HOME to a folder that exists or can be "
           "made, or unset it."},
  };
  const char* const variables[] = {"HOME", "USERPROFILE", "CORVANDEL_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                   "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  const auto check_with = [&](const std::vector<std::pair<std::string, std::optional<std::string>>>& set) {
    std::map<std::string, std::optional<std::string>> values;
    // Each variable starts as unset, so the environment of the machine that runs the test cannot
    // change a result; the case's own values then replace some of these.
    for (const char* name : variables) values[name] = std::nullopt;
    for (const auto& [name, value] : set) values[name] = value;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The map leaves one ScopedEnv for each variable, so the order in which the vector destroys
    // them does not matter. They stay alive until check_home has returned.
    for (const auto& [name, value] : values) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto checked = check_home();
    return checked ? std::string() : checked.error().message();
  };
  for (const Case& c : cases) EXPECT_EQ(check_with(c.env), c.refusal) << c.name;
  EXPECT_FALSE(std::filesystem::exists(dir / "gone")) << "the check makes nothing but XDG folders";
  // A new Corvandel home was accepted above, but accepting it must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));

  // An XDG base folder two levels below a missing one is made, as the XDG
  // standard asks: private, its parents included.
  for (const char* variable : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    // A separate base for each variable, so that a folder made for one cannot be found ready by
    // the next.
    const std::filesystem::path base = dir / variable;
    EXPECT_EQ(check_with({{"HOME", home}, {variable, (base / "a/b").string()}}), "") << variable;
    for (const std::filesystem::path& made : {base, base / "a", base / "a/b"}) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
      // The mask drops the file type bits. Each of the three levels is checked, because creating
      // parents with default rights would leave the upper ones open to others.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
}

TEST(SearchPathList, FirstExecutableMatchWithRelativeEntriesFromTheGivenFolder) {
  TempDir dir;
  write_file(dir / "bin/tool", "#!/bin/sh\n", 0755);
  write_file(dir / "plain/tool", "not executable\n", 0644);
  write_file(dir / "work/rel/tool", "#!/bin/sh\n", 0755);
  write_file(dir / "work/tool", "#!/bin/sh\n", 0755);
  const std::string bin = (dir / "bin").string();
  const std::string plain = (dir / "plain").string();
  // `plain` holds a file of the right name without the execute bit and the next folder does not
  // exist; the search passes over both and goes on to `bin`.
  EXPECT_EQ(search_path_list("tool", plain + ":/nonexistent:" + bin), dir / "bin/tool");
  EXPECT_EQ(search_path_list("tool", plain), std::nullopt);
  // `rel` is looked up from the folder given as third argument, not from the current folder of the
  // process.
  EXPECT_EQ(search_path_list("tool", "rel:" + bin, dir / "work"), dir / "work/rel/tool");
  EXPECT_EQ(search_path_list("tool", ":" + bin, dir / "work"), dir / "work/tool");  // empty: the folder itself
  // The same entry finds nothing from another folder, which shows that the base really is used.
  EXPECT_EQ(search_path_list("tool", "rel", dir / "elsewhere"), std::nullopt);
}

TEST(CanonicalPath, ResolvesLinksOrNormalisesLexically) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  // Holds as long as the path of the temporary folder has no link in it, since the whole path is
  // resolved and not just its last part.
  EXPECT_EQ(canonical_path(dir / "link"), dir / "target");
  // The path does not exist, so the result comes from its text alone: `x` and the `..` after it
  // cancel out.
  EXPECT_EQ(canonical_path("/tmp/corvandel-missing-x/../y"), "/tmp/y");
  EXPECT_EQ(lexical_normalize("/a/b/../c/./d"), "/a/c/d");
  // A `..` with nothing left to remove is dropped, at the root and at the start of a relative path
  // alike. The standard library's lexically_normal would keep it in `../x`.
  EXPECT_EQ(lexical_normalize("/.."), "/");
  EXPECT_EQ(lexical_normalize("../x"), "x");
}

TEST(PathIdentity, ComparesByComponents) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "p");
  EXPECT_TRUE(same_path("~/p", dir / "p"));
  EXPECT_TRUE(same_path("/nope//a/./b/", "/nope/a/b"));
  // Inside means strictly below, so a folder is not inside itself.
  EXPECT_FALSE(is_path_inside("/a/b", "/a/b"));
  EXPECT_TRUE(is_path_inside("/a/b/c", "/a/b"));
  // `/a/bc` begins with the text `/a/b`, but its second component differs. A check on string
  // prefixes would get this wrong.
  EXPECT_FALSE(is_path_inside("/a/bc", "/a/b"));
  // As given, nothing resolved.
  EXPECT_TRUE(same_components("/a//b/./c/", "/a/b/c"));
  // Single dots and extra slashes are ignored but `..` is kept, because removing it may name
  // another folder when the component before it is a link.
  EXPECT_FALSE(same_components("/a/b/../c", "/a/c"));
  EXPECT_FALSE(same_components("a/b", "/a/b"));
}

TEST(Executable, NeedsRegularFileWithExecuteBit) {
  TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\n", 0755);
  write_file(dir / "plain", "x", 0644);
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "tool", dir / "tool-link");
  EXPECT_TRUE(executable(dir / "tool"));
  // The link is followed and its target judged.
  EXPECT_TRUE(executable(dir / "tool-link"));
  EXPECT_FALSE(executable(dir / "plain"));
  // A folder normally has execute bits too, where they mean the right to enter it, so the bits
  // alone are not enough.
  EXPECT_FALSE(executable(dir / "folder"));
  EXPECT_FALSE(executable(dir / "missing"));
}

TEST(NewestFiles, HonoursDepthSuffixAndOrder) {
  TempDir dir;
  using namespace std::chrono;
  // Sets explicit times, since files written one right after another could end up with the same
  // one. Only the differences matter.
  auto set_time = [](const std::filesystem::path& p, int secs) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type(seconds(1700000000 + secs)));
  };
  write_file(dir / "old.jsonl", "");
  write_file(dir / "new.jsonl", "");
  write_file(dir / "a.JSONL", "");
  write_file(dir / "sub" / "deep.jsonl", "");
  write_file(dir / "sub" / "sub2" / "deeper.jsonl", "");
  // The link has a matching name and leads to a matching file, yet it must not be listed.
  // `a.JSONL` is left out as well, because the suffix is compared with its case.
  std::filesystem::create_symlink(dir / "new.jsonl", dir / "link.jsonl");
  set_time(dir / "old.jsonl", 1);
  set_time(dir / "new.jsonl", 5);
  set_time(dir / "sub" / "deep.jsonl", 3);
  set_time(dir / "sub" / "sub2" / "deeper.jsonl", 9);

  auto names = [](const std::vector<DatedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path.filename().string());
    return out;
  };
  // Depth 0 means the files directly in the folder, and each further step admits one more level of
  // subfolders. With the times 5, 3 and 1, depth 1 puts `deep.jsonl` between the two upper files.
  EXPECT_EQ(names(newest_files(dir.path(), ".jsonl", 0)),
            (std::vector<std::string>{"new.jsonl", "old.jsonl"}));
  EXPECT_EQ(names(newest_files(dir.path(), ".jsonl", 1)),
            (std::vector<std::string>{"new.jsonl", "deep.jsonl", "old.jsonl"}));
  EXPECT_EQ(names(newest_files(dir.path(), ".jsonl", 2)).front(), "deeper.jsonl");
  EXPECT_TRUE(newest_files(dir / "missing", ".jsonl", 3).empty());
}

// Taken one at a time, the files of several roots come in the order of a
// stable sort by time of the walks' files, roots in turn: equal times keep
// the roots' order and each walk's.
TEST(NewestFiles, TakesTheOrderOfAStableSortOfTheWalks) {
  TempDir dir;
  // Five times over twenty-four files in nested folders, so ties decide most places.
  for (int i = 0; i < 24; ++i) {
    std::filesystem::path folder = dir / ("p" + std::to_string(i % 3));
    // Even numbers go one folder deeper than odd ones, so with `dir` as root a depth of 1 finds
    // the odd ones alone. Files 0, 5, 10, 15 and 20 share one time although they lie in different
    // folders.
    std::filesystem::path file = (i % 2 == 0 ? folder / "sub" : folder) / ("s" + std::to_string(i) + ".jsonl");
    write_file(file, "");
    std::filesystem::last_write_time(file, std::filesystem::file_time_type(std::chrono::seconds(1700000000 + i % 5)));
  }
  write_file(dir / "p0" / "notes.txt", "");
  using Roots = std::vector<std::pair<std::filesystem::path, unsigned>>;
  const std::vector<Roots> cases = {
      {{dir.path(), 2}},
      {{dir.path(), 1}},
      {{dir / "p1", 1}, {dir.path(), 2}},  // the second root holds the first's files again
      {{dir / "missing", 3}, {dir / "p2", 0}, {dir / "p0", 1}},
  };
  for (const Roots& roots : cases) {
    // The model: paths and times in the order the walk visits them, one root after the other. A
    // missing root must count as an empty walk and not as an error.
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> walked;
    NewestFiles files;
    for (const auto& [root, depth] : roots) {
      ASSERT_TRUE(walk_files(root, {depth, UnreadableFolder::Skip}, [&](const WalkedFile& file) -> Result<void> {
        // The path is copied into a string of its own, because the entry is used long after the
        // callback has returned.
        if (file.path.ends_with(".jsonl")) walked.emplace_back(std::string(file.path), *file_mtime(std::string(file.path)));
        return {};
      }));
      files.add(root, ".jsonl", depth);
    }
    // Newest first. The comparison is strict, so files of equal time count as equivalent and the
    // stable sort leaves them in walk order.
    std::stable_sort(walked.begin(), walked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> taken;
    while (auto file = files.next()) taken.emplace_back(file->path.string(), file->mtime);
    EXPECT_EQ(taken, walked) << roots.front().first;
    // Kept to a few as the walks go, the same files in the same order.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{100}}) {
      // The limit holds for the roots together and not for each one, since the expected list is
      // the start of the full sorted one.
      NewestFiles few(keep);
      for (const auto& [root, depth] : roots) few.add(root, ".jsonl", depth);
      std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> kept;
      while (auto file = few.next()) kept.emplace_back(file->path.string(), file->mtime);
      // The smaller of the two counts keeps the end iterator within the list when `keep` exceeds
      // the number of files.
      const auto expected = std::vector(walked.begin(), walked.begin() + static_cast<std::ptrdiff_t>(std::min(keep, walked.size())));
      EXPECT_EQ(kept, expected) << roots.front().first << " keeping " << keep;
    }
    if (roots.size() == 1) {
      std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> listed;
      for (const DatedFile& file : newest_files(roots[0].first, ".jsonl", roots[0].second)) {
        listed.emplace_back(file.path.string(), file.mtime);
      }
      EXPECT_EQ(listed, walked) << roots[0].first;
    }
  }
}

// A walk over far more files than it keeps lets go of the names it drops.
TEST(NewestFiles, AWalkOfManyFilesKeepsTheNewestFew) {
  TempDir dir;
  // Long names make the dropped entries take up real space, so names have to be released many
  // times in the course of the walk.
  const std::string padding(150, 'x');
  for (int i = 0; i < 600; ++i) {
    const std::filesystem::path file = dir / (padding + std::to_string(i) + ".jsonl");
    write_file(file, "");
    // 7 and 600 have no common factor, so the 600 files get 600 different times and no tie can
    // affect the result.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type(std::chrono::seconds(1700000000 + (i * 7) % 600)));
  }
  NewestFiles files(2);
  files.add(dir.path(), ".jsonl", 0);
  std::vector<std::string> taken;
  while (auto file = files.next()) taken.push_back(file->path.filename().string());
  // 7 * i % 600 is 599 for i = 257 and 598 for i = 514.
  EXPECT_EQ(taken, (std::vector<std::string>{padding + "257.jsonl", padding + "514.jsonl"}));
}

TEST(ReadFirstLine, LimitsAndLineEnds) {
  TempDir dir;
  struct Case {
    std::string content;
    size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {"abcdefghijk\nmore", 10, std::nullopt},  // 11 bytes without a newline
      {"abc\r\r\nmore", 10, "abc"},
      {"0123456789\nrest", 10, "0123456789"},  // exactly the limit, then newline
      {"short", 10, "short"},
      {"", 10, ""},
      {"bad\xff\n", 10, "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.content);
    EXPECT_EQ(read_first_line(dir / "f", c.limit), c.expected) << c.content;
  }
  EXPECT_EQ(read_first_line(dir / "missing", 10), std::nullopt);
  write_file(dir / "g", "hello world");
  // Unlike read_first_line, this cuts at the limit instead of refusing the longer content.
  EXPECT_EQ(read_prefix(dir / "g", 5), "hello");
  EXPECT_EQ(read_prefix(dir / "missing", 5), std::nullopt);
}

TEST(Text, TruncateCutsOnCharacterBoundary) {
  // Two bytes would end in the middle of the two-byte character after `h`, so the cut moves back
  // to one byte. The limit applies to the text that is kept and not to the marker added after it.
  EXPECT_EQ(truncate("h\xC3\xA9llo", 2), "h \xE2\x80\xA6[truncated]");
  EXPECT_EQ(truncate("hello", 5), "hello");
  EXPECT_EQ(truncate("", 0), "");
}

TEST(Text, FmtAgeRoundsAsDocumented) {
  using namespace std::chrono;
  // One reading of the clock serves both arguments, so the ages are exact however slowly the test
  // runs.
  auto now = system_clock::now();
  struct Case {
    long long secs;
    const char* expected;
  } cases[] = {{59, "0m ago"},   {3629, "1h ago"},   {5399, "1h ago"}, {5400, "2h ago"},
               {86400, "1d ago"}, {129600, "2d ago"}, {-100, "0m ago"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_age_at(now - seconds(c.secs), now), c.expected) << c.secs;
  }
}

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(lossy_utf8("a\xF0\x9F\x98\x80z"), "a\xF0\x9F\x98\x80z");
  EXPECT_EQ(lossy_utf8("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");  // truncated sequence: one U+FFFD
  // Neither byte can start a sequence, so each is replaced separately.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // After 0xED a second byte above 0x9F is invalid, so the sequence breaks off at once and its
  // three bytes yield three replacements, not one.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace corvandel::util
