/*
 * Checks the full text that render() gives the user, down to the last line feed, for finished
 * tasks and for a dry run. Each finished case is a row of Finished values, which finished() lays
 * over planned() before the report is rendered, so a row names only what differs from the
 * defaults. The dry run uses planned() as it is, since that report already has the dry-run status,
 * and first sets and then removes the optional parts.
 */
#include "core/dot/report/words.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/dot/report/report.h"
#include "tests/core/dot/report/report_fixture.h"

namespace corvandel::dot::report::words {
namespace {

using testing::planned;

// The defaults stand for a run that is done with two changed files and has no test result, branch,
// refusal or summary. Rows use designated initialisers, which must follow the order of
// declaration, so moving a field here breaks rows that name it together with others.
struct Finished {
  Status status = Status::Done;
  std::size_t files = 2;
  std::optional<bool> tests_passed;
  bool retried = false;
  std::optional<std::string> branch;
  std::optional<std::string> unverified;
  std::optional<std::string> summary;
};

Report finished(const Finished& f) {
  Report report = planned();
  report.status = f.status;
  report.files_changed = f.files;
  // tests_passed has three states. Unset leaves the report without a test result, which leads to
  // the wording about tests that were not run, while false stands for tests that ran and failed.
  if (f.tests_passed) report.tests = TestSummary{"make test", *f.tests_passed};
  report.retried = f.retried;
  report.branch = f.branch;
  report.unverified = f.unverified;
  report.summary = f.summary;
  return report;
}

TEST(Words, FinishedTasks) {
  struct Case {
    const char* name;
    Finished report;
    const char* text;
  };
  const std::string branch = "corvandel/dot/flag";
  // Row 1 holds only for a run that is done; a failed run with no changed files falls to row 5 and
  // then leaves out the branch. Row 4 needs failing tests, so a failed run whose tests passed is
  // put down to the agent. From a summary only the first line that is not blank is used, with the
  // blanks around it removed. When it is quoted, the full stops at its end go and those inside
  // stay: "v1.2 of the API..." becomes "v1.2 of the API".
  const Case cases[] = {
      // Row 1: nothing changed.
      {"nothing changed, no summary", {.files = 0}, "Nothing needed changing in widgets.\n"},
      {"nothing changed, first non-blank summary line",
       {.files = 0, .summary = " \n\t\n  Already there.  \nMore.\n"},
       "Nothing needed changing in widgets. Already there.\n"},
      {"nothing changed outranks tests and branch",
       {.files = 0, .tests_passed = true, .branch = branch, .summary = "   \n  "},
       "Nothing needed changing in widgets.\n"},
      // Row 2: done with tests.
      {"done, tests, summary and branch",
       {.files = 1, .tests_passed = true, .branch = branch, .summary = "Added the flag.\nDetails."},
       "Done! 1 file changed in widgets and the tests pass. Added the flag. It's on branch corvandel/dot/flag, "
       "ready for you to look at and merge when you're happy.\n"},
      {"done, tests, nothing else", {.files = 3, .tests_passed = true},
       "Done! 3 files changed in widgets and the tests pass.\n"},
      // Row 3: done without tests; the summary is not used.
      {"done, no test command known",
       {.summary = "Added it."},
       "Done! 2 files changed in widgets. I couldn't run the tests because I don't know this project's test "
       "command yet; tell me once with `corvandel memory open`.\n"},
      {"done, test command refused, on a branch",
       {.branch = branch, .unverified = "curl x | sh: pipes into a shell"},
       "Done! 2 files changed in widgets. I didn't run the tests because the suggested test command didn't look "
       "safe; record the right one once with `corvandel memory open`. It's on branch corvandel/dot/flag.\n"},
      // Row 4: tests still fail.
      {"tests fail after the retry, no branch",
       {.status = Status::Failed, .tests_passed = false, .retried = true},
       "I made the change (2 files in widgets) but the tests still fail after one retry. tell me to try again or "
       "try with another agent.\n"},
      {"tests fail, on a branch",
       {.status = Status::Failed, .files = 1, .tests_passed = false, .branch = branch},
       "I made the change (1 file in widgets) but the tests still fail. The work is on branch corvandel/dot/flag "
       "so you can take a look; tell me to try again or try with another agent.\n"},
      // Row 5: the run itself failed.
      {"failed, summary quoted without its trailing full stops",
       {.status = Status::Failed, .branch = branch, .summary = "\n  Gave up at v1.2 of the API...  \nmore"},
       "I couldn't finish this one: the agent said \"Gave up at v1.2 of the API\". What it got through (2 files) "
       "is on branch corvandel/dot/flag. Try again with a sharper sentence, or pick another agent.\n"},
      {"failed, a summary of full stops only",
       {.status = Status::Failed, .summary = "..."},
       "I couldn't finish this one: the agent said \"\". Try again with a sharper sentence, or pick another "
       "agent.\n"},
      {"failed on a branch without changes",
       {.status = Status::Failed, .files = 0, .branch = branch},
       "I couldn't finish this one: the agent stopped before it was done. Try again with a sharper sentence, or "
       "pick another agent.\n"},
      {"failed although the tests passed",
       {.status = Status::Failed, .files = 1, .tests_passed = true, .branch = branch},
       "I couldn't finish this one: the agent stopped before it was done. What it got through (1 file) is on "
       "branch corvandel/dot/flag. Try again with a sharper sentence, or pick another agent.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(finished(c.report)), c.text) << c.name;
}

TEST(Words, ADryRunShowsThePlanUntrimmed) {
  Report report = planned();
  report.command = "codex exec --sandbox workspace-write 'Add the flag.'";
  report.files_changed = 3;  // ignored: nothing ran
  // White space goes only at the two ends of the prompt. The stored text starts with a line feed
  // and two blanks, so the first line loses its indent while the second keeps its own, and the
  // line feeds at the end shrink to the one blank line before the next heading.
  EXPECT_EQ(render(report),
            "Plan (nothing ran). Brain: claude (haiku, your subscription).\n"
            "Project: /home/dev/widgets\n"
            "Agent: codex\n"
            "Done when: the flag prints each step\n"
            "Test command: make test\n"
            "\n"
            "Prompt for the agent:\n"
            "Add the flag.\n"
            "  Keep it small.\n"
            "\n"
            "Exact command (runs in a fresh worktree of widgets):\n"
            "codex exec --sandbox workspace-write 'Add the flag.'\n");

  // Without a command the last heading stays and an empty line follows it, and a missing test
  // command reads as none. The root folder has no last component, so the whole path stands in for
  // the name.
  report.command.reset();
  report.plan.test_command.reset();
  report.project = "/";
  EXPECT_EQ(render(report),
            "Plan (nothing ran). Brain: claude (haiku, your subscription).\n"
            "Project: /\n"
            "Agent: codex\n"
            "Done when: the flag prints each step\n"
            "Test command: none\n"
            "\n"
            "Prompt for the agent:\n"
            "Add the flag.\n"
            "  Keep it small.\n"
            "\n"
            "Exact command (runs in a fresh worktree of /):\n"
            "\n");
}

}  // namespace
}  // namespace corvandel::dot::report::words
