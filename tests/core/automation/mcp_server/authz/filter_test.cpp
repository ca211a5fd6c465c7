/*
 * Feeds replace_paths tables of input and expected text. Host paths must turn into one fixed
 * marker while the words, quotes and punctuation around them survive. The tests split the rows by
 * path style, and a shared helper compares them and carries on after a mismatch.
 */
#include "core/automation/mcp_server/authz/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::mcp_server::authz::filter {
namespace {

struct Case {
  std::string text;
  std::string expected;
};

void expect_filtered(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(replace_paths(c.text), c.expected) << c.text;
}

// A colon does not split a path list, so "/usr/bin:/opt/x" gives one marker, not two. A full stop
// or comma that ends the path stays in the text, and "](" ends a path where "]]b" does not.
TEST(HostPathFilter, ReplacesPathsAndKeepsWhatSurroundsThem) {
  expect_filtered({
      {"see /Users/me/notes.txt.", "see <host path>."},
      {"failed (/tmp/run/log)", "failed (<host path>)"},
      {"/usr/bin:/opt/x", "<host path>"},
      {"~/notes/a.md", "<host path>"},
      {"a /tmp/x and /home/y; done", "a <host path> and <host path>; done"},
      {"x\n/var/log/z", "x\n<host path>"},
      {"key=value:/srv/data", "key=value:<host path>"},
      {"'/root/.ssh' \"/mnt/disk\"", "'<host path>' \"<host path>\""},
      {"in {/etc/hosts}", "in {<host path>}"},
      {"at `/private/var/x`.", "at `<host path>`."},
      {"[log](/tmp/a)", "[log](<host path>)"},
      {"[/Volumes/usb]", "[<host path>]"},
      {"/tmp/a]]b c", "<host path> c"},
      {"/tmp/a](x)", "<host path>](x)"},
      {"/tmp/", "<host path>"},
      {"at /home/zoë/é.txt, then", "at <host path>, then"},
      // A no-break space is white space too.
      {"/tmp/a\u00a0b", "<host path>\u00a0b"},
  });
}

// Raw strings keep the backslashes as typed, so the JSON rows really hold doubled ones.
TEST(HostPathFilter, ReplacesWindowsAndNetworkPathsAlsoAsWrittenInJson) {
  expect_filtered({
      {R"(C:\work\a.txt)", "<host path>"},
      {"c:/work", "<host path>"},
      {"/C:/Users/x", "<host path>"},
      {R"(open \\server\share\dir failed)", "open <host path> failed"},
      {R"({"p":"\\\\server\\share\\x"})", R"({"p":"<host path>"})"},
      {R"({"p":"C:\\work\\a"})", R"({"p":"<host path>"})"},
  });
}

// After the scheme even a bare "x" counts as a path, but an empty rest adds no marker.
TEST(HostPathFilter, KeepsTheFileSchemeInAnyCase) {
  expect_filtered({
      {"file:///Users/me/a.md, done", "file://<host path>, done"},
      {"FILE://x", "FILE://<host path>"},
      {"see File://host/share.", "see File://<host path>."},
      {"file://", "file://"},
  });
}

// Near misses: a root in the middle of a word, an unlisted or upper-case root, and "/Users" with
// nothing below it.
TEST(HostPathFilter, LeavesOtherTextAlone) {
  expect_filtered({
      {"", ""},
      {"no path in here.", "no path in here."},
      {"x/tmp/a", "x/tmp/a"},
      {"/api/items", "/api/items"},
      {"/TMP/x and /Users", "/TMP/x and /Users"},
      {"http://example.com/tmp/x", "http://example.com/tmp/x"},
      {"ratio 3:/4", "ratio 3:/4"},
      {R"(a \\ b)", R"(a \\ b)"},
  });
}

}  // namespace
}  // namespace corvandel::mcp_server::authz::filter
