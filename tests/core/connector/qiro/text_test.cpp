/*
 * Checks, row by row, how Markdown is reduced to the plain text that a channel message carries.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/connector/qiro/qiro.h"

namespace corvandel::connector::qiro::text {
namespace {

TEST(MarkdownToPlain, Table) {
  struct Case {
    std::string markdown;
    std::string plain;
  };
  // One marker at most is taken from the start of a line, so "- 1. kept" keeps its number.
  // Underscores go in pairs, even inside a word, and a lone one stays. Fenced lines keep their
  // spacing, and longer runs of blank lines shrink to two.
  const Case cases[] = {
      {"# Title\n## Sub ##\n#\nbody", "Title\nSub ##\n\nbody"},
      {"> quoted\n>> twice", "quoted\n> twice"},
      {"- one\n* two\n-three\n- 1. kept", "one\ntwo\n-three\n1. kept"},
      {"1. first\n12. twelfth\na. letter\n. none", "first\ntwelfth\na. letter\n. none"},
      {"a **bold** and __strong__ `code`", "a bold and strong code"},
      {"*word* and snake_case_name and _x", "word* and snakecasename and _x"},
      {"see [docs](https://x.test/a) or ![img](p.png)", "see docs (https://x.test/a) or img (p.png)"},
      {"[](https://only) [label]() [a](b", "https://only label [a](b"},
      {"[x] (y) and [**a**](`b`)", "[x] (y) and **a** (`b`)"},
      {"```\n  keep *this*  \n# not heading\n```\n  after  ", "  keep *this*  \n# not heading\nafter"},
      {"a\r\nb\r\n", "a\nb"},
      {"\n\n\n\na\n\n\n\n\nb\n\n", "\n\na\n\n\nb"},
      {"  \xE2\x80\x83spaced\xE2\x80\x83  ", "spaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_to_plain(c.markdown), c.plain) << c.markdown;
}

}  // namespace
}  // namespace corvandel::connector::qiro::text
