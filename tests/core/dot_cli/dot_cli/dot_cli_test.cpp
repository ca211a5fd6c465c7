/*
 * Checks the `do` command from its words to its output. `parse_do` turns arguments into options, a
 * help request or a usage error; `task_request` turns the options into a request; `run_worker`
 * joins these with a settings check and a pipeline, both replaced here by lambdas. The settings
 * are checked before the pipeline starts, and the tests follow what lands on standard output, on
 * standard error and in the returned result at each point where a run can end.
 */
#include "core/dot_cli/dot_cli/dot_cli.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dot/report/words.h"
#include "core/dot_cli/dot_cli/dot_cli_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::dot_cli {
namespace {

using model::AgentName;
using Words = std::vector<std::string>;

// Starts with "; " because it is glued straight onto the unknown-agent message, both when parsing
// a whole command line and when calling `parse_agent` alone.
constexpr std::string_view kExpected =
    "; expected claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes";

// The parsed arguments, or "help", or the parser's message.
std::string outcome(const Words& args) {
  Parsed parsed = parse_do(args);
  if (std::holds_alternative<HelpRequested>(parsed)) return "help";
  if (const UsageError* error = std::get_if<UsageError>(&parsed)) return error->message;
  // The other two outcomes have returned by now; `std::get` throws if the variant holds anything
  // but `DoArgs`.
  const DoArgs& a = std::get<DoArgs>(parsed);
  std::string text;
  // Brackets keep the word borders visible: four arguments give "[fix][the][login][bug]", while
  // one quoted argument gives "[fix the login bug]".
  for (const std::string& word : a.task) text += "[" + word + "]";
  // From here on the order is fixed, whatever order the options were typed in, so each expected
  // text has one form.
  if (a.project) text += " project=" + a.project->string();
  if (a.agent) text += " agent=" + model::to_string(*a.agent);
  if (a.brain) text += " brain=" + model::to_string(*a.brain);
  if (a.dry_run) text += " dry-run";
  if (a.json) text += " json";
  return text;
}

// Agent names ignore case and accept other spellings: "CODEX" reads as codex and "kilocode" as
// kilo. A value may follow as the next argument or after "=", "~" is left as typed, and help needs
// no task.
TEST(DoGrammar, OptionsGoBeforeTheTaskWords) {
  struct Case {
    Words args;
    std::string expected;
  };
  const Case cases[] = {
      {{"fix", "the", "login", "bug"}, "[fix][the][login][bug]"},
      {{"fix the login bug"}, "[fix the login bug]"},
      {{"--json", "add", "a", "test"}, "[add][a][test] json"},
      // After the first task word every argument is a task word.
      {{"add", "test", "--json"}, "[add][test][--json]"},
      {{"--", "--json", "is", "text"}, "[--json][is][text]"},
      {{"--dry-run", "--", "x"}, "[x] dry-run"},
      {{"--project", "~/code/app", "--agent", "CODEX", "--brain", "github-copilot", "go"},
       "[go] project=~/code/app agent=codex brain=copilot"},
      {{"--agent=kilocode", "go"}, "[go] agent=kilo"},
      {{"--help"}, "help"},
      {{"-h", "ignored"}, "help"},
      {{"go", "--help"}, "[go][--help]"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << ::testing::PrintToString(c.args);
}

// A lone "--" still leaves the task empty. In `--agent --json go` the option is not swallowed as
// the agent's value, so the value counts as not supplied.
TEST(DoGrammar, RefusesWhatTheTableLacks) {
  struct Case {
    Words args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "error: the following required arguments were not provided:"},
      {{"--json"}, "error: the following required arguments were not provided:"},
      {{"--"}, "error: the following required arguments were not provided:"},
      {{"--verbose", "go"}, "error: unexpected argument '--verbose' found"},
      {{"-p", "x", "go"}, "error: unexpected argument '-p' found"},
      {{"--project"}, "error: a value is required for '--project <PROJECT>' but none was supplied"},
      {{"--agent", "--json", "go"}, "error: a value is required for '--agent <AGENT>' but none was supplied"},
      {{"--json", "--json", "go"}, "error: the argument '--json' cannot be used multiple times"},
      {{"--project", "a", "--project", "b", "go"},
       "error: the argument '--project <PROJECT>' cannot be used multiple times"},
      {{"--brain", "gpt", "go"},
       "error: invalid value 'gpt' for '--brain <BRAIN>': unknown agent \"gpt\"" + std::string(kExpected)},
  };
  for (const Case& c : cases) {
    const std::string message = outcome(c.args);
    // Without a line feed `find` gives npos and `substr` keeps the whole message, so one-line
    // messages compare too.
    EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line) << ::testing::PrintToString(c.args);
    EXPECT_NE(message.find("Usage: corvandel do [OPTIONS] <TASK>..."), std::string::npos);
  }
}

TEST(DoGrammar, ParseAgentNamesTheTwelve) {
  EXPECT_EQ(parse_agent("Codex").value(), AgentName::Codex);
  EXPECT_EQ(parse_agent("github-copilot").value(), AgentName::Copilot);
  EXPECT_EQ(parse_agent("gpt").error().full_message(), "unknown agent \"gpt\"" + std::string(kExpected));
}

// Only the opening sentence is tied to its place; the option texts may stand anywhere, so the
// layout can change freely.
TEST(DoGrammar, HelpCarriesTheAboutAndEveryOption) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("Give dot a task: it picks the project and agent, runs the agent in a worktree, "
                               "verifies and reports in plain words\n"));
  for (const char* text : {"The task, in one sentence",
                           "Project path. Defaults to the current repository, or global mode",
                           "Coding agent to use instead of letting dot pick",
                           "Brain to plan with: claude, codex, copilot, kilo or opencode",
                           "Print the plan and the exact command, run nothing",
                           "Print the report as JSON (used by the global dot for its children)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(DoRequest, JoinsTheWordsAndTakesTheRunIdFromTheEnvironment) {
  // Designated initializers must follow the order in which `DoArgs` declares its fields; those
  // left out keep their defaults.
  DoArgs args{.task = {"fix", "it"}, .project = "p", .agent = AgentName::Codex, .dry_run = true};
  dot::TaskRequest request = task_request(args, "/work", std::string("run-7"));
  EXPECT_EQ(request.task, "fix it");
  EXPECT_EQ(request.cwd, "/work");
  // A relative project stays as given and is not joined to the working folder.
  EXPECT_EQ(request.project, std::filesystem::path("p"));
  EXPECT_EQ(request.id, "run-7");
  EXPECT_EQ(request.agent, AgentName::Codex);
  EXPECT_TRUE(request.dry_run);
  EXPECT_FALSE(request.global);
  EXPECT_FALSE(task_request(args, "/work", std::string()).id) << "an empty id counts as unset";
  EXPECT_FALSE(task_request(args, "/work", std::nullopt).id);
}

// Equal arguments give equal reports, so a test can build the report a second time and render it
// to get the expected output.
dot::report::Report report_with(dot::report::Status status, std::optional<std::string> receipt = std::nullopt) {
  dot::report::Report report;
  report.id = "r1";
  report.task = "fix it";
  report.project = "/p";
  report.status = status;
  report.receipt = std::move(receipt);
  return report;
}

struct Ran {
  Result<void> result;
  std::string out;
  std::string err;
  // Stays empty when the pipeline was never called, which is how the tests prove that a run
  // stopped early.
  std::optional<dot::TaskRequest> request;
};

// `outcome` is what the fake pipeline returns, and `settings` is what the fake check returns; its
// default is success.
Ran run(const Words& args, Result<dot::report::Report> outcome, Result<void> settings = {}) {
  // Has to be a named variable: a temporary would be destroyed at the end of this statement,
  // before the worker runs.
  corvandel::testing::ScopedEnv no_id("CORVANDEL_DOT_TASK_ID", std::nullopt);
  std::ostringstream out, err;
  Ran ran;
  Pipeline pipeline = [&](const dot::TaskRequest& request) {
    ran.request = request;
    return outcome;
  };
  SettingsCheck check = [&](const std::filesystem::path&) { return settings; };
  // The return type is spelled out because the lambda would otherwise yield a plain path instead
  // of a `Result`.
  auto folder = []() -> Result<std::filesystem::path> { return std::filesystem::path("/work/app"); };
  ran.result = run_worker(args, folder, check, pipeline, Io{out, err});
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// DryRun and Done count as success. Failed still prints its report, then returns an error, so a
// caller reading JSON gets both the report and a failing result.
TEST(DoWorker, ExitStatusFollowsTheReportStatus) {
  using dot::report::Status;
  {
    Ran ran = run({"--json", "fix", "it"}, report_with(Status::DryRun));
    EXPECT_TRUE(ran.result);
    EXPECT_EQ(ran.err, "") << "nothing on standard error before a JSON run";
    EXPECT_EQ(ran.out, dot::report::to_compact_json(report_with(Status::DryRun)) + "\n");
    EXPECT_EQ(ran.request->cwd, "/work/app");
  }
  {
    Ran ran = run({"fix", "it"}, report_with(Status::Done, "receipt-9"));
    EXPECT_TRUE(ran.result);
    EXPECT_EQ(ran.err, "Got it. Thinking...\n");
    EXPECT_EQ(ran.out, dot::report::words::render(report_with(Status::Done, "receipt-9")) +
                           "Receipt: receipt-9 (corvandel ledger list)\n");
  }
  {
    Ran ran = run({"--json", "fix"}, report_with(Status::Failed));
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().full_message(), "task did not finish");
    EXPECT_EQ(ran.out, dot::report::to_compact_json(report_with(Status::Failed)) + "\n") << "printed first";
    EXPECT_EQ(ran.err, "corvandel: task did not finish\n");
  }
}

// The start line is already out when the pipeline fails, so the error follows it. The outer
// context comes first and the cause after a colon.
TEST(DoWorker, PipelineErrorsGoToStandardErrorWithTheirChain) {
  Ran ran = run({"fix"}, fail(Error::msg("disk full").context("could not write the task log")));
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Got it. Thinking...\ncorvandel: could not write the task log: disk full\n");
}

// Runs with and without `--json`, since the plain form would otherwise print "Got it. Thinking..."
// first; here the error must be the only output.
TEST(DoWorker, AConfigurationThatDoesNotReadStopsTheTaskBeforeItIsSaidToStart) {
  const Error broken = Error::msg("/home/u/.corvandel/config.toml:1:1: expected a key");
  for (const Words& args : {Words{"fix"}, Words{"--json", "fix"}}) {
    Ran ran = run(args, report_with(dot::report::Status::Done), fail(broken));
    ASSERT_FALSE(ran.result);
    EXPECT_FALSE(ran.request) << "the pipeline never runs";
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "corvandel: /home/u/.corvandel/config.toml:1:1: expected a key\n");
  }
}

TEST(DoWorker, ParseFailuresAndHelp) {
  Ran missing = run({}, report_with(dot::report::Status::Done));
  EXPECT_FALSE(missing.result);
  EXPECT_FALSE(missing.request) << "the pipeline never runs";
  // A usage error keeps its own "error:" start and does not get the "corvandel: " prefix that
  // later failures carry.
  EXPECT_TRUE(missing.err.starts_with("error: the following required arguments were not provided:"));
  EXPECT_EQ(missing.out, "");

  // Help ends the run as a success and goes to standard output, with nothing on standard error.
  Ran help = run({"--help"}, report_with(dot::report::Status::Done));
  EXPECT_TRUE(help.result);
  EXPECT_EQ(help.out, help_text());
  EXPECT_EQ(help.err, "");
}

// These are near misses: no argument at all, a longer word with the same start, a trailing blank
// and leading dashes. Each must be left unclaimed for other handling.
TEST(DoWorker, ClaimsOnlyExactlyDo) {
  for (const Words& args : {Words{}, Words{"dot"}, Words{"do "}, Words{"--do"}, Words{"--corvandel-daemon"}}) {
    EXPECT_FALSE(worker::dispatch_worker(args)) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace corvandel::dot_cli
