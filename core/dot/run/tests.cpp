// The project's test command run by the program itself, and what the agent
// is told about it.
#include <atomic>

#include "core/agents/runner/runner.h"
#include "core/base/util/text.h"
#include "core/dot/run/run.h"
#include "core/dot/run/run_internal.h"

namespace corvandel::dot::run {

namespace {

namespace runner = automations::runner;

// Claude's headless run cannot get a command approved, so it is told not
// to try rather than not to bother.
constexpr std::string_view kClaudeTestGuidance =
    "Shell commands need an approval nobody can give in this run, so do not run it or any other command, and do "
    "not say whether the tests pass or that they were blocked.";
constexpr std::string_view kTestGuidance =
    "Do not run this test or other tests yourself; Corvandel runs the check after your turn. Do not claim that "
    "tests passed.";

}  // namespace

Result<TestRun> run_tests(const std::filesystem::path& folder, const std::string& command) {
  util::Command shell = child("/bin/sh", folder);
  shell.arg("-c").arg(command);
  return run_test_command(std::move(shell), command);
}

Result<TestRun> run_test_command(util::Command shell, const std::string& command) {
  shell.env("CI", "1");
  const std::atomic<bool> never{false};
  const runner::Captured captured =
      TRY(runner::run_process_with_input(std::move(shell), std::nullopt, kTestLimit, never, runner::no_progress()));
  TestRun run;
  run.command = command;
  // Standard error is cut too: the tail goes into the fix prompt, which
  // travels as one command-line argument.
  run.output_tail = tail(runner::scrub(captured.out)) + "\n" + tail(runner::scrub(captured.err));
  run.passed = captured.clean();
  return run;
}

std::string tail(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < trimmed.size();) {
    starts.push_back(at);
    util::next_code_point(trimmed, at);
  }
  if (starts.size() <= kTailChars) return std::string(trimmed);
  return "…" + std::string(trimmed.substr(starts[starts.size() - kTailChars]));
}

std::string fix_prompt(const std::string& prompt, const TestRun& failing) {
  return prompt +
         "\n\nThe previous attempt left the test command failing. Fix it; do not change or skip the tests to make "
         "them pass.\nTest command: " +
         failing.command + "\nFailure output (tail):\n" + failing.output_tail + "\n";
}

std::string gated(const std::string& prompt, const std::optional<std::string>& test_command, model::AgentName agent) {
  if (!test_command) return prompt;
  const std::string_view guidance = agent == model::AgentName::Claude ? kClaudeTestGuidance : kTestGuidance;
  return prompt + "\n\nCorvandel runs `" + *test_command + "` itself after your turn and reports the result. " +
         std::string(guidance);
}

}  // namespace corvandel::dot::run
