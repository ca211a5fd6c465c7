/*
 * Checks how a report is filled from a run's outcome, how it is worded for the user as one line
 * and a next step, and how it goes to JSON and back. The report tests start from planned(), a
 * dry-run report, and either pass it through finished() with an outcome from outcome_of() or set
 * its fields by hand to reach a case. The JSON tests write a report with to_compact_json and read
 * it again, some after erasing or replacing a key in the parsed value. Many tests walk a table, so
 * a new case is usually a new row with its exact expected text.
 */
#include "core/dot/report/report.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dot/run/outcome.h"
#include "tests/core/dot/report/report_fixture.h"

namespace corvandel::dot::report {
namespace {

using testing::closed_turn;
using testing::planned;

// What is not set here keeps its default, so no files changed and there is neither a limit nor a
// guard. The agent's success sits in the output and the test run beside it, which lets a case pair
// a failed agent with passing tests.
run::Outcome outcome_of(bool success, std::optional<run::TestRun> test = std::nullopt) {
  run::Outcome outcome;
  outcome.output.success = success;
  outcome.test = std::move(test);
  return outcome;
}

// A run is Done only if the agent succeeded and no test run failed. A missing test run does not
// count as a failure, but it leaves tests empty and changes the wording of the line.
TEST(Report, FinishedDecidesStatusAndTestsFromTheRun) {
  struct Case {
    const char* name;
    bool success;
    std::optional<run::TestRun> test;
    Status status;
    std::optional<TestSummary> tests;
    const char* one_line;
  };
  const run::TestRun passing{"make test", "ok", true};
  const run::TestRun failing{"make test", "1 failed", false};
  const Case cases[] = {
      {"agent ran, no tests", true, std::nullopt, Status::Done, std::nullopt,
       "done, 0 files changed, no test command known"},
      {"agent failed, no tests", false, std::nullopt, Status::Failed, std::nullopt,
       "failed, 0 files changed, no test command known"},
      {"agent ran, tests pass", true, passing, Status::Done, TestSummary{"make test", true},
       "done, 0 files changed, tests pass"},
      {"agent failed though tests pass", false, passing, Status::Failed, TestSummary{"make test", true},
       "failed, 0 files changed, tests pass"},
      {"agent ran, tests fail", true, failing, Status::Failed, TestSummary{"make test", false},
       "failed, 0 files changed, tests fail"},
  };
  for (const Case& c : cases) {
    Report report = planned();
    report.tests = TestSummary{"stale", true};  // an earlier value never survives
    // The report is moved from here, so each case has to build its own and only done is read
    // afterwards.
    Report done = std::move(report).finished(outcome_of(c.success, c.test));
    EXPECT_EQ(done.status, c.status) << c.name;
    EXPECT_EQ(done.tests, c.tests) << c.name;
    EXPECT_EQ(done.one_line(), c.one_line) << c.name;
  }
}

// The report gets a summary, a limit, a branch and a turn beforehand, so the test can tell apart
// what the run replaces, what it clears, what it adds to and what it leaves alone.
TEST(Report, FinishedTakesTheRunsResultsAndKeepsTheRest) {
  Report report = planned();
  report.summary = "from before";
  report.limit = limits::LimitEvent{};
  report.branch = "corvandel/dot/flag";
  report.add_turns(closed_turn("plan"));

  run::Outcome outcome = outcome_of(true, run::TestRun{"make test", "", true});
  outcome.files_changed = 3;
  outcome.retried = true;
  outcome.output.limit = limits::LimitEvent{.confidence = limits::Confidence::High, .matched = "limit reached"};
  outcome.guard = run_guard::CommitGuard{
      run_guard::Snapshot{{{"src/flag.c", {" M", "file:644:ab"}}}, "e3b0", "0a1b", "refs/heads/corvandel/dot/flag"},
      {run_guard::Artifact{"build/out.log", "file:644:cd"}}};
  outcome.turns = {closed_turn("work"), closed_turn("fix")};

  // Finishing a copy keeps report as it was, for the comparison further down.
  Report done = Report(report).finished(outcome);
  EXPECT_EQ(done.files_changed, 3u);
  EXPECT_TRUE(done.retried);
  // The outcome carries no final text, so the earlier summary is cleared rather than kept.
  EXPECT_EQ(done.summary, std::nullopt);
  EXPECT_EQ(done.limit, outcome.output.limit);
  EXPECT_EQ(done.commit_guard, outcome.guard);
  ASSERT_EQ(done.turns.size(), 3u);
  EXPECT_EQ(done.turns[1].role, "work");
  // The plan turn already holds number 1, so the run's own turns go on with 2 and 3 in the order
  // of the outcome.
  EXPECT_EQ(done.turns[1].seq, 2u);
  EXPECT_EQ(done.turns[2].role, "fix");
  EXPECT_EQ(done.turns[2].seq, 3u);

  // Everything the run does not decide stays as the pipeline set it.
  Report expected_rest = done;
  // Puts back the eight fields that finished() takes from the run. If the whole reports are then
  // equal, nothing else was touched, the branch and the task id included. Another field that
  // finished() sets has to be put back here as well.
  expected_rest.status = report.status;
  expected_rest.files_changed = report.files_changed;
  expected_rest.tests = report.tests;
  expected_rest.retried = report.retried;
  expected_rest.summary = report.summary;
  expected_rest.limit = report.limit;
  expected_rest.commit_guard = report.commit_guard;
  expected_rest.turns = report.turns;
  EXPECT_EQ(expected_rest, report);

  // At this point done holds both a limit and a guard. Finishing it once more with an outcome that
  // has neither shows that the two are assigned even when empty, so nothing is left over from an
  // earlier run.
  outcome.output.limit.reset();
  outcome.guard.reset();
  Report again = std::move(done).finished(outcome);
  EXPECT_EQ(again.limit, std::nullopt);
  EXPECT_EQ(again.commit_guard, std::nullopt);
}

// The limit applies to the bytes of the message and the mark comes on top. The mark is 15 bytes
// long, so a message of 601 bytes turns into a summary of 615.
TEST(Report, SummaryIsCutAt600BytesOnACharacterBoundary) {
  const std::string mark = " \xE2\x80\xA6[truncated]";
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string message;
    std::string summary;
  };
  // The euro sign shows where the cut falls. After 597 letters it ends exactly at byte 600 and
  // stays. After 598 it would end at 601, so the cut moves back to its first byte and 598 letters
  // remain. After 599 it moves back by one byte only.
  const Case cases[] = {
      {"600 bytes stay whole", std::string(600, 'a'), std::string(600, 'a')},
      {"601 bytes are cut", std::string(601, 'a'), std::string(600, 'a') + mark},
      {"a character ending at 600 stays", std::string(597, 'a') + euro, std::string(597, 'a') + euro},
      {"a character across 600 goes whole", std::string(598, 'a') + euro + "b", std::string(598, 'a') + mark},
      {"the same one byte further", std::string(599, 'a') + euro, std::string(599, 'a') + mark},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    run::Outcome outcome = outcome_of(true);
    // A message that is set but empty gives an empty summary, which is not the same as the absent
    // one of an outcome without final text.
    outcome.output.final_text = c.message;
    EXPECT_EQ(planned().finished(outcome).summary, c.summary) << c.name;
  }
}

// Numbers go on from the turns already in the report and start at 1, so the four turns get 1 to 4
// over three separate calls. Adding a turn also stamps it with the report's job id and task id,
// which closed_turn() does not know.
TEST(Report, TurnsAreNumberedAcrossEveryCall) {
  Report report = planned();
  report.add_turns(closed_turn("plan"));
  report.add_turns(std::vector{closed_turn("work"), closed_turn("fix")});
  // An empty optional and an empty list must neither store a turn nor use up a number, or the
  // memory turn would not be the fourth.
  report.add_turns(std::optional<turns::TurnRecord>());
  report.add_turns(std::vector<turns::TurnRecord>{});
  report.add_turns(closed_turn("memory"));
  ASSERT_EQ(report.turns.size(), 4u);
  for (std::size_t i = 0; i < report.turns.size(); ++i) {
    EXPECT_EQ(report.turns[i].seq, i + 1);
    EXPECT_EQ(report.turns[i].job_id, "job-7");
    EXPECT_EQ(report.turns[i].task_id, "task-1");
  }
  EXPECT_EQ(report.turns[3].role, "memory");

  Report worker = planned();
  // The task id has to be cleared before the turn is added, because the turn takes it from the
  // report at that moment.
  worker.task_id.reset();
  worker.add_turns(closed_turn("plan"));
  EXPECT_EQ(worker.turns[0].task_id, std::nullopt);
}

// The rows fix which fact wins. A dry run hides the rest, a known test result comes before a
// refused command, and a refusal comes before the words for no known command. The retry is
// mentioned only when the tests fail, so passing tests read the same with or without it.
TEST(Report, OneLine) {
  struct Case {
    Status status;
    std::size_t files;
    std::optional<TestSummary> tests;
    std::optional<std::string> unverified;
    bool retried;
    const char* expected;
  };
  const TestSummary pass{"t", true};
  const TestSummary fail{"t", false};
  // The reason in unverified is not printed: the text about deleting comes out only as a refused
  // test command. One file takes the singular, while 0 takes the plural.
  const Case cases[] = {
      {Status::Done, 1, pass, std::nullopt, false, "done, 1 file changed, tests pass"},
      {Status::Done, 2, std::nullopt, std::nullopt, false, "done, 2 files changed, no test command known"},
      {Status::Done, 0, std::nullopt, "rm -rf /: deletes", false,
       "done, 0 files changed, test command refused, not verified"},
      {Status::Failed, 4, fail, std::nullopt, false, "failed, 4 files changed, tests fail"},
      {Status::Failed, 4, fail, std::nullopt, true, "failed, 4 files changed, tests still fail after one retry"},
      {Status::Failed, 4, pass, "refused", true, "failed, 4 files changed, tests pass"},
      {Status::DryRun, 9, fail, "refused", true, "dry run, nothing ran"},
  };
  for (const Case& c : cases) {
    Report report = planned();
    report.status = c.status;
    report.files_changed = c.files;
    report.tests = c.tests;
    report.unverified = c.unverified;
    report.retried = c.retried;
    EXPECT_EQ(report.one_line(), c.expected);
  }
}

// At the command line and in the window, which names its own controls
// and never a flag.
TEST(Report, NextStep) {
  struct Case {
    Status status;
    std::optional<std::string> branch;
    const char* command_line;
    const char* window;
  };
  const char* review =
      "Review the diff, then merge when happy: git merge corvandel/dot/x. Dot never merges on its own.";
  const char* dry_run = "This was a dry run: create the task again to do the work.";
  // A dry run is answered before the branch is looked at, so both of its rows expect the same
  // text. Otherwise the branch decides: without one, done and failed runs get the same short
  // sentence, as there is nothing to merge or look at.
  const Case cases[] = {
      {Status::Done, "corvandel/dot/x", review, review},
      {Status::Failed, "corvandel/dot/x",
       "Look at the branch corvandel/dot/x, then run the task again with a sharper sentence or another agent "
       "(--agent).",
       "Look at the branch corvandel/dot/x, then create the task again with a sharper sentence or another agent "
       "from the Agent list."},
      {Status::Done, std::nullopt, "Run the task again.", "Run the task again."},
      {Status::Failed, std::nullopt, "Run the task again.", "Run the task again."},
      {Status::DryRun, "corvandel/dot/x", "Run it again without --dry-run to do the work.", dry_run},
      {Status::DryRun, std::nullopt, "Run it again without --dry-run to do the work.", dry_run},
  };
  for (const Case& c : cases) {
    Report report = planned();
    report.status = c.status;
    report.branch = c.branch;
    EXPECT_EQ(report.next_step(), c.command_line);
    EXPECT_EQ(report.window_next_step(), c.window);
  }
}

TEST(Report, NameIsTheLastComponent) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A slash or a single dot at the end is passed over. A path that ends in no proper name, such as
  // the root, a lone dot or one ending in two dots, comes back whole. A byte that is not UTF-8
  // turns into U+FFFD, written here as its three bytes.
  const Case cases[] = {
      {"/home/dev/widgets", "widgets"},
      {"/home/dev/widgets/", "widgets"},
      {"/home/dev/widgets/.", "widgets"},
      {"widgets", "widgets"},
      {"./widgets", "widgets"},
      {"/", "/"},
      {"", ""},
      {".", "."},
      {"/home/dev/..", "/home/dev/.."},
      {"/home/dev/\xff-x", "\xEF\xBF\xBD-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(name(c.path), c.expected) << c.path;
}

// The comparison is on the text itself, so the order of the keys and the lack of blanks are part
// of the format. An unset field is written as null instead of being left out, and turns without
// entries as an empty list.
TEST(ReportJson, WritesAll21KeysCompactWithNulls) {
  Report report = planned();
  // planned() sets a kind, so it is cleared here to have a null inside the nested plan too.
  report.plan.kind.reset();
  // The raw strings need a delimiter of their own, because the brain's text ends in a bracket
  // followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(to_compact_json(report),
            R"j({"id":"job-7","task":"add a --verbose flag","project":"/home/dev/widgets",)j"
            R"j("brain":"claude (haiku, your subscription)","agent":"codex","status":"dry-run","files_changed":0,)j"
            R"j("tests":null,"retried":false,"worktree":null,"branch":null,"receipt":null,"summary":null,)j"
            R"j("unverified":null,"plan":{"project":"/home/dev/widgets","agent":"codex",)j"
            R"j("prompt":"\n  Add the flag.\n  Keep it small.\n\n","done_when":"the flag prints each step",)j"
            R"j("test_command":"make test","kind":null},"command":null,"limit":null,"task_id":"task-1",)j"
            R"j("route":null,"turns":[],"commit_guard":null})j");
}

// Gives a value to each field that may be absent, so the round trip covers the nested types and
// the tests below can erase or break a key that is really there. The values need not describe a
// likely run: it has both a test result and a refused command.
Report full_report() {
  Report report = planned();
  report.status = Status::Failed;
  report.files_changed = 2;
  report.tests = TestSummary{"make test", false};
  report.retried = true;
  report.worktree = "/home/dev/.corvandel/worktrees/flag";
  report.branch = "corvandel/dot/flag";
  report.receipt = "rcpt-1";
  report.summary = "Added the flag.";
  report.unverified = "curl x | sh: pipes into a shell";
  report.command = "codex exec 'Add the flag.'";
  report.limit = limits::LimitEvent{.confidence = limits::Confidence::High, .resets_at_unix = 1700000000,
                                    .matched = "usage limit", .detected_at_unix = 1699990000};
  report.route = routing::Route{model::AgentName::Codex, routing::TaskKind::Tests, routing::Tier::Cheap, "gpt-x",
                                "kind:tests"};
  report.add_turns(std::vector{closed_turn("plan"), closed_turn("work")});
  report.commit_guard = run_guard::CommitGuard{
      run_guard::Snapshot{{{"src/flag.c", {" M", "file:644:ab"}}}, "e3b0", "0a1b", "refs/heads/corvandel/dot/flag"},
      {run_guard::Artifact{"build/out.log", "file:644:cd"}}};
  return report;
}

// planned() covers the nulls and full_report() the values. Since whole reports are compared, a
// field that is written but not read back shows up in the second one.
TEST(ReportJson, ReadsBackWhatItWrites) {
  for (const Report& report : {planned(), full_report()}) {
    auto read = parse_report(to_compact_json(report));
    ASSERT_TRUE(read) << read.error().full_message();
    EXPECT_EQ(*read, report);
  }
}

TEST(ReportJson, InvalidUtf8FromAnAgentIsWrittenReplacedNotThrown) {
  run::Outcome outcome = outcome_of(false);
  // Neither 0xFF nor 0xFE can occur in UTF-8, and the JSON library throws on such bytes by default
  // when it writes. Each of the two becomes its own U+FFFD, hence two of them in the text read
  // back.
  outcome.output.final_text = "broke at \xff\xfe here";
  Report report = planned().finished(outcome);
  auto read = parse_report(to_compact_json(report));
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(read->summary, "broke at \xEF\xBF\xBD\xEF\xBF\xBD here");
}

TEST(ReportJson, MissingOptionalsReadAsNullAndUnknownKeysAreIgnored) {
  nlohmann::json value = nlohmann::json::parse(to_compact_json(full_report()));
  // These twelve keys may be missing; the other nine are the required ones that the refusals below
  // erase in turn.
  for (const char* key : {"tests", "worktree", "branch", "receipt", "summary", "unverified", "command", "limit",
                          "task_id", "route", "turns", "commit_guard"}) {
    value.erase(key);
  }
  value["comes_later"] = {{"x", 1}};
  // White space around the value is accepted, line breaks included. Other text before or after it
  // is refused, as the last test shows.
  auto read = parse_report("\n\t " + value.dump() + " \r\n");
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(read->tests, std::nullopt);
  EXPECT_EQ(read->limit, std::nullopt);
  EXPECT_EQ(read->route, std::nullopt);
  EXPECT_EQ(read->commit_guard, std::nullopt);
  EXPECT_TRUE(read->turns.empty());
  EXPECT_EQ(read->status, Status::Failed);
  EXPECT_EQ(read->files_changed, 2u);

  // Here the keys are present and hold null, which has to read the same as a missing key.
  nlohmann::json nulls = nlohmann::json::parse(to_compact_json(planned()));
  auto from_nulls = read_report(nulls);
  ASSERT_TRUE(from_nulls) << from_nulls.error().full_message();
  EXPECT_EQ(*from_nulls, planned());
}

TEST(ReportJson, Refusals) {
  const std::string good = to_compact_json(full_report());
  for (const char* key : {"id", "task", "project", "brain", "agent", "status", "files_changed", "retried", "plan"}) {
    // Each round parses the good text afresh, so the erased key is the only fault and the message
    // has to name it.
    nlohmann::json value = nlohmann::json::parse(good);
    value.erase(key);
    auto read = read_report(value);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().full_message(), std::string("missing field `") + key + "`");
  }
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // JSON
    const char* message;
  };
  // A row without a message checks only that the value is refused, not the wording. Where the
  // fault lies deeper, the message names the fields from the outside in: commit_guard, then
  // snapshot, then the missing changes.
  const Case cases[] = {
      {"an unknown status", "status", R"("dry_run")",
       "field `status`: unknown variant `dry_run`, expected one of `done`, `failed`, `dry-run`"},
      {"a negative count", "files_changed", "-1", nullptr},
      {"retried as text", "retried", R"("true")", nullptr},
      {"an unknown agent", "agent", R"("gemini")", nullptr},
      {"a required key as null", "task", "null", nullptr},
      {"tests without passed", "tests", R"({"command":"make"})", "field `tests`: missing field `passed`"},
      {"a broken commit guard", "commit_guard", R"({"snapshot":{"staged":"x"},"artifacts":[]})",
       "field `commit_guard`: field `snapshot`: missing field `changes`"},
      {"a broken turn", "turns", R"([{"id":"trn_x"}])", nullptr},
      {"turns not a list", "turns", R"({"id":"trn_x"})", nullptr},
  };
  for (const Case& c : cases) {
    nlohmann::json value = nlohmann::json::parse(good);
    value[c.key] = nlohmann::json::parse(c.value);
    auto read = read_report(value);
    ASSERT_FALSE(read) << c.name;
    if (c.message) {
      EXPECT_EQ(read.error().full_message(), c.message) << c.name;
    }
  }

  // These go through parse_report because the fault is in the text as a whole: something after or
  // before the report, two reports in a row, a list around it, or a value that is no object. In
  // the last text 0xC3 needs a continuation byte after it, and 0x28 is not one.
  for (const std::string& text :
       {good + "x", good + good, "[" + good + "]", std::string("null"), std::string(""), std::string("\"report\""),
        "// note\n" + good,
        // Invalid UTF-8 inside a string of the text.
        R"({"id":"job-7","task":")" + std::string("\xC3\x28") + R"("})"}) {
    auto read = parse_report(text);
    EXPECT_FALSE(read) << text;
  }
}

}  // namespace
}  // namespace corvandel::dot::report
