// The run's small rules: its limit event, the shown command line, the
// texts the agent is given, the output tail and the diff summary.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dot/run/run.h"
#include "tests/core/dot/run/run_fixture.h"

namespace corvandel::dot::run {
namespace {

using limits::Confidence;
using limits::LimitKind;
using model::AgentName;
using testing::ok;
using testing::route;
using testing::RunFixture;
using corvandel::testing::ScopedEnv;

// kind and confidence are either both set or both absent; absent means that no event is expected.
struct BannerCase {
  const char* name;
  std::string out;
  std::string err;
  std::optional<LimitKind> kind;
  std::optional<Confidence> confidence;
};

// Confidence is compared first and position second. Within one stream the later of two equal lines
// wins, but a weaker line does not replace a stronger one before it: the 5-hour limit stays
// although a login request follows. Between the streams, standard error wins only when it is at
// least as strong.
TEST(LimitBanner, TheStrongestEventWinsAndStandardErrorWinsTies) {
  const std::vector<BannerCase> cases = {
      {"nothing", "all good\n", "", std::nullopt, std::nullopt},
      {"last line without a line break", "working\nClaude AI usage limit reached", "", LimitKind::UsageLimit,
       Confidence::High},
      {"later of equal confidence", "quota exceeded\nplease log in again\n", "", LimitKind::AuthExpired,
       Confidence::Medium},
      {"stronger before weaker", "5-hour limit reached\nplease log in again\n", "", LimitKind::UsageLimit,
       Confidence::High},
      {"standard error of equal confidence", "quota exceeded\n", "please log in again\n", LimitKind::AuthExpired,
       Confidence::Medium},
      {"weaker standard error loses", "Claude AI usage limit reached\n", "please log in again\n",
       LimitKind::UsageLimit, Confidence::High},
      {"stronger standard error wins", "please log in again\n", "Claude AI usage limit reached\n",
       LimitKind::UsageLimit, Confidence::High},
      {"only standard error", "", "quota exceeded", LimitKind::QuotaExhausted, Confidence::Medium},
  };
  for (const BannerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = limit_banner(AgentName::Claude, c.out, c.err);
    // Presence has to agree before anything else, because the lines below dereference both the
    // event and the expected values.
    ASSERT_EQ(event.has_value(), c.kind.has_value());
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind);
    EXPECT_EQ(event->confidence, *c.confidence);
    EXPECT_EQ(event->agent, AgentName::Claude);
  }
}

// White space and quotes of either kind put a word in single quotes, and that includes Unicode
// blanks such as the no-break and the ideographic space. A single quote inside closes the quoting,
// adds an escaped quote and opens it again. Other shell characters leave a word bare, and an empty
// word stays empty.
TEST(ShownWord, QuotesOnlyWhiteSpaceAndQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"tab\there", "'tab\there'"},
      {"no\u00a0break", "'no\u00a0break'"},
      {"ideographic\u3000space", "'ideographic\u3000space'"},
      {"letters;more", "letters;more"},
      {"$HOME*|x", "$HOME*|x"},
  };
  for (const auto& [word, shown] : cases) EXPECT_EQ(shown_word(word), shown) << word;
}

TEST(CommandLine, ShowsTheProgramAndTheAgentArgumentsWithThePreamble) {
  RunFixture fixture;  // a Corvandel home without the OpenCode lane
  // Preamble and prompt form one argument, so the quote opened here is closed at the end of each
  // expected line. The line feeds between them are enough to have it quoted, even for a prompt of
  // one word.
  const std::string preamble = "'" + std::string(kPreamble) + "\n\n";
  EXPECT_EQ(ok(command_line("/opt/my tools/goose", route(AgentName::Goose, "fast"), "fix it")),
            "'/opt/my tools/goose' run --no-session -q -t -m fast " + preamble + "fix it'");
  EXPECT_EQ(ok(command_line("/bin/claude", route(AgentName::Claude, "sonnet"), "don't")),
            "/bin/claude -p --output-format json --permission-mode acceptEdits --model sonnet " + preamble +
                "don'\\''t'");
  // An empty model shows as nothing between two blanks.
  EXPECT_EQ(ok(command_line("/bin/goose", route(AgentName::Goose, ""), "x")),
            "/bin/goose run --no-session -q -t -m  " + preamble + "x'");
}

// With the lane's model and key both set, an OpenCode route gets the provider's model in place of
// its own. The same change is checked twice, in the shown line and in the route that on_endpoint
// returns.
TEST(CommandLine, TheOpenCodeLaneAddsItsProviderModelBeforeThePrompt) {
  RunFixture fixture;
  ScopedEnv model("CORVANDEL_OPENCODE_MODEL", "lane-model");
  ScopedEnv key("NEBIUS_API_KEY", "key-value-1234");
  const routing::Route opencode = route(AgentName::OpenCode, "own-model");

  const std::string line = ok(command_line("/bin/opencode", opencode, "go"));
  // The lane's model replaces the route's model flag.
  EXPECT_THAT(line, ::testing::StartsWith("/bin/opencode run --format json --standalone --model "
                                          "corvandel/lane-model '"));
  // The line is made to be shown, so the value of the key must not appear in it.
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("key-value-1234")));

  EXPECT_EQ(ok(on_endpoint(opencode)).model, "corvandel/lane-model");
  EXPECT_EQ(ok(on_endpoint(route(AgentName::Codex, "gpt"))).model, "gpt");

  // The lane's model is still set and only its key is gone. An OpenCode route is then an error
  // instead of falling back to its own model, and the command line fails with it, while a Codex
  // route passes through unchanged.
  ScopedEnv no_key("NEBIUS_API_KEY", std::nullopt);
  EXPECT_FALSE(on_endpoint(opencode));
  EXPECT_FALSE(command_line("/bin/opencode", opencode, "go"));
  EXPECT_EQ(ok(on_endpoint(route(AgentName::Codex, "gpt"))).model, "gpt");
}

TEST(RunAgent, TheOpenCodeLaneHandsOpenCodeItsProviderAndModel) {
  RunFixture fixture;
  ScopedEnv model("CORVANDEL_OPENCODE_MODEL", "lane-model");
  ScopedEnv key("NEBIUS_API_KEY", "key-value-1234");

  const AgentOutput output = ok(run_agent(route(AgentName::OpenCode, "own-model"), fixture.agent(), fixture.root(),
                                          "go", std::chrono::minutes(10)));

  EXPECT_TRUE(output.success);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.final_text, "agent answer 1");
  // The arguments come back split into lines, so a prompt with line feeds takes up several
  // entries.
  const std::vector<std::string> args = fixture.lines("args", 1);
  // Right before the prompt, whose lines come last.
  const auto at = std::find(args.begin(), args.end(), "--standalone");
  // Counted from --standalone there are six entries: three for the flags and the model, then the
  // preamble, an empty line and the prompt. More than six would mean that something had slipped in
  // between.
  ASSERT_LE(std::distance(at, args.end()), 6);
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"--standalone", "--model", "corvandel/lane-model", std::string(kPreamble)}));
  EXPECT_EQ(fixture.prompt(1), std::string(kPreamble) + "\n\ngo");
  const std::vector<std::string> env = fixture.lines("env", 1);
  EXPECT_THAT(env, ::testing::Contains(::testing::AllOf(::testing::StartsWith("OPENCODE_CONFIG_CONTENT="),
                                                        ::testing::HasSubstr("lane-model"))));
  // OpenCode reads the key itself; the provider definition only names it.
  EXPECT_THAT(env, ::testing::Contains("NEBIUS_API_KEY=key-value-1234"));
  EXPECT_THAT(env, ::testing::Contains("CORVANDEL_DOT=1"));
}

TEST(RunAgent, TheRunnerStopsAnAgentAtItsTimeLimit) {
  RunFixture fixture;
  // The script would sleep for ten minutes against a limit of 300 milliseconds, so the run ends
  // early only if it is stopped. A stopped agent has a stop reason and no exit code, which tells
  // it apart from one that failed by itself.
  fixture.step(1, "echo started\nsleep 600\n");
  const AgentOutput output = ok(run_agent(route(AgentName::Goose, "m"), fixture.agent(), fixture.root(), "go",
                                          std::chrono::milliseconds(300)));
  EXPECT_EQ(output.stop_reason, "timedOut");
  EXPECT_FALSE(output.success);
  EXPECT_FALSE(output.exit_code);
}

// Where no lane is set up, the route keeps its own model and no key is asked for. This differs
// from a lane whose key is missing, which is an error.
TEST(CommandLine, WithoutTheLaneOnEndpointKeepsTheRoute) {
  RunFixture fixture;
  const routing::Route opencode = route(AgentName::OpenCode, "own-model");
  EXPECT_EQ(ok(on_endpoint(opencode)), opencode);
}

TEST(AgentBinary, HermesIsRemoteAndMissingAgentsAreNamed) {
  RunFixture fixture;
  // Hermes gives an error that says what to do instead of a path, while Goose is found as the
  // fixture's own program.
  EXPECT_EQ(agent_binary(AgentName::Hermes).error().message(),
            "Hermes runs on a remote lane, not in a local worktree; pick a local agent");
  EXPECT_EQ(ok(agent_binary(AgentName::Goose)), fixture.agent());
}

// Without a test command gated() returns the prompt as it is. With one it adds a paragraph that
// depends on the agent: Claude is told to run no command at all, Codex only to leave the tests
// alone.
TEST(Prompts, TestGuidanceAndTheFixRequestAreExact) {
  EXPECT_EQ(gated("Do it.", std::nullopt, AgentName::Claude), "Do it.");
  EXPECT_EQ(gated("Do it.", "make check", AgentName::Claude),
            "Do it.\n\nCorvandel runs `make check` itself after your turn and reports the result. Shell commands "
            "need an approval nobody can give in this run, so do not run it or any other command, and do not say "
            "whether the tests pass or that they were blocked.");
  EXPECT_EQ(gated("Do it.", "make check", AgentName::Codex),
            "Do it.\n\nCorvandel runs `make check` itself after your turn and reports the result. Do not run this "
            "test or other tests yourself; Corvandel runs the check after your turn. Do not claim that tests "
            "passed.");
  // The output tail goes in unchanged, with its own line feed, and one more follows, which is why
  // the text ends in two.
  EXPECT_EQ(fix_prompt("Do it.", TestRun{.command = "make check", .output_tail = "boom\n", .passed = false}),
            "Do it.\n\nThe previous attempt left the test command failing. Fix it; do not change or skip the tests "
            "to make them pass.\nTest command: make check\nFailure output (tail):\nboom\n\n");
  // The preamble's wording is not spelled out in these tests, so its length stands for it: an edit
  // that changes the length has to change this number too.
  EXPECT_EQ(kPreamble.size(), 300u);
}

// White space at both ends goes before the counting, so 1500 letters with blanks and line feeds
// around them come back without an ellipsis. One character more and the first is dropped, with the
// ellipsis put in front on top of the 1500.
TEST(Tail, KeepsTheLast1500CharactersAfterAnEllipsis) {
  const std::string exact(1500, 'a');
  EXPECT_EQ(tail("  \n" + exact + "\n"), exact);
  EXPECT_EQ(tail("b" + exact), "…" + exact);
  // Characters, not bytes: 1500 two-byte letters stay whole.
  std::string letters;
  // Each letter takes two bytes in UTF-8, so these are 3000 bytes. Counting bytes would cut the
  // text in half.
  for (int i = 0; i < 1500; ++i) letters += "é";
  EXPECT_EQ(tail(letters), letters);
  EXPECT_EQ(tail("x" + letters), "…" + letters);
  EXPECT_EQ(tail(" \t\n"), "");
}

TEST(Shortstat, ReadsInsertionsAndDeletions) {
  // The number of files in the text is not returned, and a part that is missing counts as 0. A
  // number that cannot be read also gives 0 without spoiling the rest: x insertions is 0 while the
  // deletions after it are still read. A plus sign is accepted, a minus sign is not.
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
      {" 1 file changed, 3 insertions(+), 1 deletion(-)\n", 3, 1},
      {" 2 files changed, 5 insertions(+)\n", 5, 0},
      {" 1 file changed, 4 deletions(-)\n", 0, 4},
      {"", 0, 0},
      {" 1 file changed, x insertions(+), +2 deletions(-)", 0, 2},
      {" 1 file changed, -2 insertions(+)", 0, 0},
  };
  for (const auto& [text, insertions, deletions] : cases) {
    EXPECT_EQ(parse_shortstat(text), std::make_pair(insertions, deletions)) << text;
  }
}

TEST(RunTests, RunsUnderShWithCIInTheFolderAndKeepsTheTail) {
  RunFixture fixture;
  // The steps are chained, so the command passes only if CI is 1. The folder printed by pwd shows
  // where it ran, and the redirected echo shows that standard error is kept, after standard
  // output.
  const TestRun passing = ok(run_tests(fixture.root(), "test \"$CI\" = 1 && pwd && echo warn >&2"));
  EXPECT_TRUE(passing.passed);
  EXPECT_EQ(passing.command, "test \"$CI\" = 1 && pwd && echo warn >&2");
  EXPECT_EQ(passing.output_tail, fixture.root().string() + "\nwarn");

  // Exit code 2 makes the tests fail but is no error of run_tests itself, so the result still
  // holds the output.
  const TestRun failing = ok(run_tests(fixture.root(), "echo out; exit 2"));
  EXPECT_FALSE(failing.passed);
  EXPECT_EQ(failing.output_tail, "out\n");
}

TEST(DiffStats, CountsTheCheckedChangesAndTheDiffAgainstTheBase) {
  RunFixture fixture;
  // The base is taken before the files are written, so that the diff has the state without them to
  // compare with.
  const std::string base = fixture.project().head();
  fixture.project().write("tracked.txt", "first\nsecond\nthird\n");
  fixture.project().write("new/one.txt", "1\n");
  fixture.project().write("new/two.txt", "2\n");
  const run_guard::Snapshot seen = ok(run_guard::new_guard(fixture.root(), {})).snapshot;
  const DiffStats stats = ok(diff_stats(fixture.root(), base, seen));
  // The files come from the snapshot, which lists the two in the new folder one by one. The
  // insertions come from the diff, which holds only the two lines added to tracked.txt: the lines
  // of the new files are not counted, or there would be four.
  EXPECT_EQ(stats.files, 3u);
  EXPECT_EQ(stats.insertions, 2u);
  EXPECT_EQ(stats.deletions, 0u);
}

}  // namespace
}  // namespace corvandel::dot::run
