/*
 * Runs real git commands in a temporary folder and checks how a commit message is shortened to a
 * subject line.
 */
#include "core/agents/discovery/discovery_internal.h"
#include "core/agents/discovery/git.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

TEST(GitOutput, NonRepositoryGivesAnOutputWithNonZeroCode) {
  corvandel::testing::TempDir dir;
  // The call succeeds as soon as git has run, so callers must check `code` too. The temporary
  // folder must not lie inside a repository, because git also searches parent folders.
  auto outside = git_output(dir.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->code, 0);
  EXPECT_FALSE(outside->err.empty());

  auto init = git_output(dir.path(), {"init", "-q"});
  ASSERT_TRUE(init);
  EXPECT_EQ(init->code, 0) << init->err;
  auto inside = git_output(dir.path(), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->out, "true\n");
}

TEST(GitCommitSubject, FirstLineWordsWithinSeventyTwoCharacters) {
  std::string twenty_words;
  for (int i = 0; i < 20; ++i) twenty_words += (i ? " " : "") + std::string("abcde");
  // Twelve words of five letters with eleven spaces make 71 characters; a thirteenth would make
  // 77.
  const std::string twelve_words = twenty_words.substr(0, 71);
  const std::string long_word(100, 'x');
  std::string accented_word;
  for (int i = 0; i < 80; ++i) accented_word += "\xC3\xA9";  // é, two bytes each
  std::string accented_72;
  for (int i = 0; i < 72; ++i) accented_72 += "\xC3\xA9";

  struct Case {
    std::string message;
    std::string subject;
  };
  // Length is counted in characters, so 72 é pass at 144 bytes. 69 + 3 = 72 fits, 70 + 3 loses its
  // last word.
  const Case cases[] = {
      {"  Fix parser\r\n\nmore text", "Fix parser"},
      {twenty_words, twelve_words},
      {long_word, std::string(72, 'x')},
      {accented_word + " tail", accented_72},
      {"a\t\tb   c\nsecond line", "a b c"},
      {std::string(70, 'y') + " zz", std::string(70, 'y')},
      {std::string(69, 'y') + " zz", std::string(69, 'y') + " zz"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commit_subject(c.message), c.subject) << c.message;
}

}  // namespace
}  // namespace corvandel::util
