/*
 * Checks parse_file, which turns TOML text into settings with their source, or into a list of
 * issues and no settings at all. The text is passed in memory and the path serves to name
 * locations, so nothing is read from disk. Locations are line and column, both counted from one,
 * with columns in bytes. Some input is refused ahead of the key rules: syntax errors, characters
 * beyond ASCII in the wrong place, and nesting that is too deep. The last test covers locate,
 * which turns a byte offset into such a location.
 */
#include <gtest/gtest.h>

#include "core/setup/config/config_internal.h"
#include "core/setup/config/parse.h"

namespace corvandel::config::parse {
namespace {

using keys::Val;

// Needs no file behind it, since it only appears in locations and sources.
const std::filesystem::path kPath = "/cfg/config.toml";
// Repeated in the message for an unknown section, so a new section in the key table has to be
// added here as well.
const std::string kSections =
    "auth, jobs, log, memory, opencode, paths, providers, retention, routing, server, telemetry, "
    "update";

// An accepted parse gives an empty list, which lets accepted and refused cases be compared in the
// same way.
std::vector<std::string> issue_texts(const Parsed& parsed) {
  std::vector<std::string> out;
  if (!parsed) {
    for (const Issue& issue : parsed.error()) out.push_back(issue.text());
  }
  return out;
}

TEST(ParseFile, TableHeaderDottedKeyAndInlineTableAgree) {
  // TOML has several spellings for the same nested key, and the result must not depend on which
  // one the user picked.
  const std::string spellings[] = {
      "[routing]\ndefault_tier = \"strong\"\n",
      "routing.default_tier = \"strong\"\n",
      "routing = { default_tier = \"strong\" }\n",
  };
  for (const std::string& text : spellings) {
    auto parsed = parse_file(kPath, text, false);
    ASSERT_TRUE(parsed) << text << issue_texts(parsed).front();
    ASSERT_EQ(parsed->size(), 1u) << text;
    EXPECT_EQ(parsed->front().row->key, "routing.default_tier");
    EXPECT_EQ(parsed->front().value, Val{std::string("strong")});
  }
  // The key here has three parts, so the inner table kinds must be joined into the name as well,
  // whether it comes from braces, dots or a header.
  for (const std::string text :
       {"routing = { kinds = { docs = \"strong\" } }", "routing = { kinds.docs = \"strong\" }",
        "[routing.kinds]\ndocs = \"strong\""}) {
    auto parsed = parse_file(kPath, text, false);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front().row->key, "routing.kinds.docs");
  }
}

TEST(ParseFile, SettingsCarryTheirSourceInDocumentOrder) {
  auto parsed = parse_file(kPath,
                           "# comment\n[routing]\ndefault_tier = \"cheap\"\n\n[jobs]\n"
                           "timeout_seconds = 60\nmax_handoffs = 0\n",
                           true);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].row->key, "routing.default_tier");
  EXPECT_EQ((*parsed)[1].row->key, "jobs.timeout_seconds");
  EXPECT_EQ((*parsed)[2].row->key, "jobs.max_handoffs");
  // The last field of the source repeats the project flag that was given to parse_file.
  EXPECT_EQ((*parsed)[0].source, (Source{Source::File{kPath, 3, true}}));
  EXPECT_EQ((*parsed)[1].source, (Source{Source::File{kPath, 6, true}}));
  EXPECT_EQ((*parsed)[1].value, Val{std::int64_t{60}});
  EXPECT_EQ((*parsed)[2].value, Val{std::int64_t{0}});
}

// An empty issue list means that the text must be accepted.
struct FileCase {
  std::string text;
  bool project;
  std::vector<std::string> issues;
};

// The column points at the part of the key that breaks the rule, not at the value. In
// "jobs.concurrency = 0" the section and its dot take five bytes, so the column is 6. In
// "[[routing]]" the name follows two brackets, so it is 3.
TEST(ParseFile, RefusesWhatTheTableDoesNotAllow) {
  // The cases go from the outside in: a section used as a value, a value used as a table, a wrong
  // type, a number out of range, an unknown name, and a key set where it is not allowed. A table
  // made by a header or a top-level dotted key is refused as a table, while an inline table is
  // refused as a value of the wrong type. In the last case the accented letter takes two bytes, so
  // default_tier stands at column 23, where counting characters would give 22.
  const FileCase cases[] = {
      {"routing = 1", false,
       {"/cfg/config.toml:1:1: `routing` is a section; write [routing] and put its keys below it"}},
      {"[[routing]]", false,
       {"/cfg/config.toml:1:3: `routing` is a section; write [routing] and put its keys below it"}},
      {"routing.kinds = \"cheap\"", false,
       {"/cfg/config.toml:1:9: `routing.kinds` is a section; write [routing.kinds] and put its "
        "keys below it"}},
      {"[log.level]\n", false, {"/cfg/config.toml:1:6: `log.level` must be a value, not a table"}},
      {"[[log.level]]\n", false, {"/cfg/config.toml:1:7: `log.level` must be a value, not a table"}},
      {"log.level.x = 1", false, {"/cfg/config.toml:1:5: `log.level` must be a value, not a table"}},
      {"log = { level = { x = 1 } }", false, {"/cfg/config.toml:1:9: `log.level` must be a string"}},
      {"log = { level.x = 1 }", false, {"/cfg/config.toml:1:9: `log.level` must be a string"}},
      {"jobs.concurrency = \"4\"", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a string"}},
      {"jobs.concurrency = 0", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be 1\u201316, not 0"}},
      {"jobs.max_handoffs = 2", false,
       {"/cfg/config.toml:1:6: `jobs.max_handoffs` must be 0\u20131, not 2"}},
      {"jobs.concurrency = 1.5", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a float"}},
      {"jobs.concurrency = true", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a boolean"}},
      {"jobs.concurrency = 1979-05-27", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a datetime"}},
      {"jobs.concurrency = 07:32:00", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a datetime"}},
      {"jobs.concurrency = [1]", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a array"}},
      {"jobs.concurrency = { n = 1 }", false,
       {"/cfg/config.toml:1:6: `jobs.concurrency` must be an integer, not a inline table"}},
      {"retention.include_evidence = 1", false,
       {"/cfg/config.toml:1:11: `retention.include_evidence` must be true or false"}},
      {"telemetry.enabled = true", false,
       {"/cfg/config.toml:1:11: `telemetry.enabled` cannot be true: Corvandel sends no telemetry, "
        "so there is nothing to enable"}},
      {"telemetry.enabled = false", false, {}},
      {"providers.priority = \"claude\"", false,
       {"/cfg/config.toml:1:11: `providers.priority` must be a list of names, e.g. [\"claude\"]"}},
      {"providers.priority = [\"claude\", 1]", false,
       {"/cfg/config.toml:1:11: `providers.priority` must be a list of names, e.g. [\"claude\"]"}},
      {"providers.priority = []", false,
       {"/cfg/config.toml:1:11: `providers.priority` lists one or two distinct providers, first "
        "choice first"}},
      {"providers.priority = [{ name = \"claude\" }]", false,
       {"/cfg/config.toml:1:11: `providers.priority` must be a list of names, e.g. [\"claude\"]"}},
      {"memory.note_model = 5", false, {"/cfg/config.toml:1:8: `memory.note_model` must be a string"}},
      {"[jobs]\nfoo = 1", false,
       {"/cfg/config.toml:2:1: unknown key `jobs.foo`; [jobs] accepts: concurrency, max_handoffs, "
        "timeout_seconds"}},
      {"[nope]\nx = 1", false,
       {"/cfg/config.toml:1:2: unknown section `nope`; known sections: " + kSections}},
      {"nope.x = 1", false,
       {"/cfg/config.toml:1:1: unknown section `nope`; known sections: " + kSections}},
      {"[paths]\ndata_dir = \"/d\"", false,
       {"/cfg/config.toml:2:1: `paths.data_dir` cannot be set in config.toml because the file "
        "lives inside it; set CORVANDEL_HOME instead"}},
      {"paths.worktree_dir = \"/w\"", false, {}},
      {"paths.worktree_dir = \"/w\"", true,
       {"/cfg/config.toml:1:7: `paths.worktree_dir` can only be set in the user config "
        "($CORVANDEL_HOME/config.toml)"}},
      {"[opencode]\nmodel = \"m\"", true,
       {"/cfg/config.toml:2:1: `opencode.model` can only be set in the user config "
        "($CORVANDEL_HOME/config.toml)"}},
      // A project names a memory backend: skipped, whatever its value.
      {"[memory]\nbackend = 42", true, {}},
      // Every problem is reported, in document order although toml++
      // keeps keys sorted.
      {"zeta = 1\n[jobs]\nconcurrency = 0\nbeta = 2\n[alpha]\n", false,
       {"/cfg/config.toml:1:1: unknown section `zeta`; known sections: " + kSections,
        "/cfg/config.toml:3:1: `jobs.concurrency` must be 1\u201316, not 0",
        "/cfg/config.toml:4:1: unknown key `jobs.beta`; [jobs] accepts: concurrency, "
        "max_handoffs, timeout_seconds",
        "/cfg/config.toml:5:2: unknown section `alpha`; known sections: " + kSections}},
      // Columns count bytes, not characters.
      {"routing = { \"\u00e9\" = 1, default_tier = 5 }", false,
       {"/cfg/config.toml:1:13: unknown key `routing.\u00e9`; [routing] accepts: claude.cheap, "
        "claude.medium, claude.strong, codex.cheap, codex.medium, codex.strong, copilot.cheap, "
        "copilot.medium, copilot.strong, default_tier, escalate_on_gate_failure, "
        "kinds.architecture, kinds.debugging, kinds.docs, kinds.final-review, "
        "kinds.implementation, kinds.refactor, kinds.repeated-failure, kinds.security-review, "
        "kinds.tests, opencode.cheap, opencode.medium, opencode.strong",
        "/cfg/config.toml:1:23: `routing.default_tier` must be a string"}},
  };
  for (const FileCase& c : cases) {
    auto parsed = parse_file(kPath, c.text, c.project);
    // Comparing the whole list catches an extra or misplaced issue as well as a missing one.
    EXPECT_EQ(issue_texts(parsed), c.issues) << c.text;
    if (c.issues.empty()) {
      // An empty list of texts alone would not prove success, because a failure without any issues
      // would look the same.
      EXPECT_TRUE(parsed) << c.text;
    }
  }
}

TEST(ParseFile, IssuesDropEverySetting) {
  // The first line is valid, yet it is dropped with the bad one, so a caller cannot apply half a
  // file.
  auto parsed = parse_file(kPath, "jobs.timeout_seconds = 5\njobs.foo = 1\n", false);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().size(), 1u);
}

TEST(ParseFile, SyntaxErrorIsLocatedInBytes) {
  // The reader counts columns in characters; the location counts bytes.
  auto parsed = parse_file(kPath, "a = 1\nk = \"\u00e9\u00e9\" x\n", false);
  ASSERT_FALSE(parsed);
  ASSERT_EQ(parsed.error().size(), 1u);
  const Issue& issue = parsed.error().front();
  // The k is byte 1, the opening quote byte 5, the two accented letters take bytes 6 to 9, the
  // closing quote is byte 10 and the stray x byte 12. Counted in characters it would be column 10.
  EXPECT_EQ(issue.location, "/cfg/config.toml:2:12");
  EXPECT_FALSE(issue.message.empty());
  // The wording belongs to the TOML library, so only its shape is checked: not empty, no line feed
  // at the end and no space at the start.
  EXPECT_NE(issue.message.back(), '\n');
  EXPECT_NE(issue.message.front(), ' ');

  auto duplicate = parse_file(kPath, "a = 1\na = 2\n", false);
  ASSERT_FALSE(duplicate);
  // A repeated key is reported by the same route; only the line is fixed here, not the column.
  EXPECT_TRUE(duplicate.error().front().location.starts_with("/cfg/config.toml:2:"));
}

TEST(ParseFile, NonAsciiOnlyInStringsAndComments) {
  // The TOML reader must never meet a character beyond ASCII where it tests
  // for white space: it faults there. Such a file is refused at that place.
  const std::string outside = ": characters beyond ASCII belong only in strings and comments";
  // Separate from the message above because the character does stand inside a string here, but
  // right after a backslash or the blanks that follow one.
  const std::string escaped = ": a backslash cannot escape a character beyond ASCII";
  // Without an issue, the text must get past this check and reach the key rules.
  struct Placed {
    std::string text;
    std::optional<std::string> issue;
  };
  // The quotes after a bare value such as 3 do not open a string, so in a = 3""'C: the next
  // character, at column 11, counts as outside. A backslash at the end of a line continues the
  // string, and a character beyond ASCII that comes first on the next line gets its own message
  // with the escape to write instead. The texts without an issue hold such characters in places
  // that must stay allowed: values, quoted keys, comments, literal and multi-line strings, and
  // after a byte order mark.
  const Placed cases[] = {
      {"a = 1\u00e9", "/cfg/config.toml:1:6" + outside},
      {"a = \"\"\"x\\\u00e9\"\"\"", "/cfg/config.toml:1:10" + escaped},
      {"a = \"x\\\u00e9\"", "/cfg/config.toml:1:8" + escaped},
      {"a = \"\"\"x\\  \u00e9\n\"\"\"", "/cfg/config.toml:1:12" + escaped},
      {"a = \"\"\"x\\\n  \u0422\"\"\"",
       "/cfg/config.toml:2:3: the TOML reader cannot take a character beyond ASCII first on a line "
       "continued by a backslash; write it as \\u0422"},
      {"\u00e9 = 1", "/cfg/config.toml:1:1" + outside},
      {"a = 3\"\"'C:\uFEF7'", "/cfg/config.toml:1:11" + outside},
      {"d = 1979-05-27 \"\u00e9\"", "/cfg/config.toml:1:17" + outside},
      {"[jobs]\nx = [1,\n \u00e9]", "/cfg/config.toml:3:2" + outside},
      {"a = 3=\"\"'\u00e9'", "/cfg/config.toml:1:10" + outside},
      {"x = [\n3\"\"'\u00e9']", "/cfg/config.toml:2:5" + outside},
      {"x = [1, # c\n3\"\"'\u00e9']", "/cfg/config.toml:2:5" + outside},
      {"x = {a = 3\"\"'\u00e9'}", "/cfg/config.toml:1:14" + outside},
      {"x = {a = 1, 2 = \"\u00e9\"}\n[[y]]\n[[y]]\nz = [[1], \"\u00e9\"]\n", std::nullopt},
      {"x = \"\u00e9\"\na = 2\u00e9", "/cfg/config.toml:2:6" + outside},
      {"\xef\xbb\xbf[routing]\ndefault_tier = \"\u00e9\" # \u00e9\n", std::nullopt},
      {"# \u00e9\u4e2d\nx = \"\u00e9\\t\\u00e9\u4e2d\"\n", std::nullopt},
      {"x = '\u00e9\\'\ny = '''\u00e9\n\u00e9'''\n\"\u00e9\" = 1\n", std::nullopt},
      {"[1.\"\u00e9\"]\n2 = \"\u00e9\"\nx = [1, \"\u00e9\", [-1], [\"\u00e9\"]]\n", std::nullopt},
      {"x = \"\"\"\u00e9\\\"\u00e9\\\n  x\u00e9\n\u00e9\"\"\"\"\"\n['\u00e9']\n", std::nullopt},
  };
  for (const Placed& c : cases) {
    auto parsed = parse_file(kPath, c.text, true);
    // The texts that pass the check are refused too, since their keys or values break the table's
    // rules; which kind of issue comes out is what tells the two groups apart.
    ASSERT_FALSE(parsed) << c.text;
    if (c.issue) {
      // A misplaced character gives exactly one issue, as the text is not examined any further.
      EXPECT_EQ(issue_texts(parsed), std::vector<std::string>{*c.issue}) << c.text;
      continue;
    }
    // Read whole: only the sections and keys themselves are refused.
    for (const Issue& issue : parsed.error()) {
      EXPECT_TRUE(issue.message.starts_with("unknown") || issue.message.starts_with("`")) << issue.text();
    }
  }
}

// Joins copies of a piece to build long input; zero copies give an empty string.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseFile, RefusesNestingDeeperThanTheLimitWhereItStarts) {
  const std::string too_deep = "nests deeper than 128 levels";
  // A key part, header part or bracket at level 129 is refused at its
  // place; dots and brackets in strings, comments and numbers do not count.
  struct Deep {
    std::string text;
    // Absent when the text stays within the limit, so the depth message must not appear.
    std::optional<std::string> location;
  };
  // Dotted parts take two bytes each, so part 129 starts at column 257, or 258 after one bracket.
  // In "x = [[[" the key is level 1, which makes bracket 128 level 129, at column 4 + 128 = 132.
  // Each "{ a.a = " adds three levels, so 42 rounds reach level 127, the next brace is 128 and the
  // a after it 129, at column 4 + 336 + 3 = 343. Header parts count towards the keys below them:
  // 127 parts plus b.c puts c at 129. Exactly 128 levels pass.
  const Deep cases[] = {
      {repeated("a.", 31999) + "a = 1\n", "/cfg/config.toml:1:257"},
      {"[" + repeated("a.", 31999) + "a]\n", "/cfg/config.toml:1:258"},
      {"[[" + repeated("a.", 200) + "a]]\n", "/cfg/config.toml:1:259"},
      {"x = " + repeated("[", 200) + repeated("]", 200), "/cfg/config.toml:1:132"},
      {"x = " + repeated("{ a.a = ", 60) + "1" + repeated("}", 60), "/cfg/config.toml:1:343"},
      {"[" + repeated("a.", 126) + "a]\n\nb.c = 1\n", "/cfg/config.toml:3:3"},
      {"[jobs]\nx = [\n  # ]]]\n  [[[1]]],\n" + repeated("[", 127) + "\n", "/cfg/config.toml:5:126"},
      {repeated("a.", 127) + "a = 1", std::nullopt},
      {"[" + repeated("a.", 127) + "a]", std::nullopt},
      {"x = [" + repeated("1.5, ", 300) + "]", std::nullopt},
      {"x = \"" + repeated("[{a.", 300) + "\"", std::nullopt},
      {"x = 'C:\\" + repeated("[{a.", 300) + "'", std::nullopt},
      {"x = \"\"\"" + repeated("[{a.\\\"\n", 300) + "\"\"\"\"\"", std::nullopt},
      {"x = '''" + repeated("[{a.''\n", 300) + "'''''", std::nullopt},
      {"# " + repeated("[{a.", 300) + "\n\"" + repeated("a.", 200) + "\" = 1", std::nullopt},
  };
  for (const Deep& c : cases) {
    auto parsed = parse_file(kPath, c.text, true);
    // Some inputs run to about 64000 bytes, so a failure prints only the start.
    const std::string shown = c.text.substr(0, 60);
    ASSERT_FALSE(parsed) << shown;
    const Issue& first = parsed.error().front();
    if (c.location) {
      // The depth issue comes alone, with no key problems listed beside it.
      ASSERT_EQ(parsed.error().size(), 1u) << shown;
      EXPECT_EQ(first.text(), *c.location + ": " + too_deep) << shown;
    } else {
      // These texts still fail on their keys or syntax, so the test can only ask that depth is not
      // the reason.
      EXPECT_NE(first.message, too_deep) << shown;
    }
  }
}

TEST(Locate, CountsLinesAndByteColumns) {
  const std::string text = "ab\n\u00e9d\n";
  struct {
    // Without an offset the location is the path alone, as for a file that could not be read.
    std::optional<size_t> offset;
    std::string expected;
  } cases[] = {
      {0, "/cfg/config.toml:1:1"},
      {2, "/cfg/config.toml:1:3"},  // the line feed itself
      {3, "/cfg/config.toml:2:1"},
      {5, "/cfg/config.toml:2:3"},
      {7, "/cfg/config.toml:3:1"},
      {100, "/cfg/config.toml:3:1"},  // beyond the end counts as the end
      {std::nullopt, "/cfg/config.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(locate(kPath, text, c.offset), c.expected);
  EXPECT_EQ(locate("", "", 0), ":1:1");
  // A path need not be valid UTF-8; the bad byte becomes the replacement character, so the
  // location stays printable.
  EXPECT_EQ(locate("/cfg/\xff.toml", "", std::nullopt), "/cfg/\uFFFD.toml");
}

}  // namespace
}  // namespace corvandel::config::parse
