// The agent part of one task in its worktree: work turn, tests, one fix
// retry, every step checked by the commit guard, and the change measured.
#include "core/agents/discovery/git.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/run/run.h"
#include "core/dot/run/run_internal.h"
#include "core/dot/turns/turns.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::dot::run {

namespace {

namespace fs = std::filesystem;
using source_control::Repository;

constexpr std::string_view kCheckoutsFolder = "chat-worktrees";

// A guard handed over by the caller is verified against the worktree before any agent starts, so a
// mismatch ends the run early. It is copied, which leaves the context's own guard as it was.
Result<run_guard::CommitGuard> starting_guard(const WorktreeContext& context, const Repository& repository) {
  if (!context.guard) return run_guard::new_guard(repository, {});
  TRY(run_guard::verify(*context.guard, context.worktree));
  return *context.guard;
}

// Tests and their guard check; the turn is gated with the result.
Result<TestRun> checked_tests(run_guard::CommitGuard& guard, const Repository& repository, const fs::path& worktree,
                              const std::string& command, turns::TurnRecord& turn) {
  // The order matters: the guard checks what the tests left behind before the turn takes their
  // result. If that check fails, the whole run ends in an error and the result is dropped.
  TestRun test = TRY(run_tests(worktree, command));
  TRY(run_guard::after_test(guard, repository));
  turn.gated(test);
  return test;
}

// Runs the work turn, the tests and at most one fix turn. One guard object passes through every
// check, after each agent run and after each test run, and its snapshot and artifacts give the
// change count at the end. An early return by TRY drops the outcome, including turns already
// recorded.
Result<Outcome> execute_unwrapped(const routing::Routes& routes, const fs::path& program,
                                  const WorktreeContext& context, const std::string& prompt,
                                  const std::optional<std::string>& test_command,
                                  std::chrono::nanoseconds agent_limit) {
  const fs::path& worktree = context.worktree;
  // Opened once for every check of the run.
  std::optional<Repository> opened;
  // Declared in this scope because the reference below may point into it for the rest of the run.
  if (context.repository == nullptr) opened = TRY(Repository::open(worktree));
  const Repository& repository = context.repository != nullptr ? *context.repository : *opened;
  run_guard::CommitGuard guard = TRY(starting_guard(context, repository));
  // Both routes are resolved before the first agent starts, so a bad escalation endpoint fails
  // here and not after a finished work turn.
  const routing::Route primary = TRY(on_endpoint(routes.primary));
  const routing::Route escalation = TRY(on_endpoint(routes.escalation));

  Outcome outcome;
  turns::Started work = turns::start(primary, "work");
  AgentOutput output =
      TRY(run_agent(primary, program, worktree, gated(prompt, test_command, primary.engine), agent_limit));
  turns::TurnRecord work_turn = std::move(work).finished(output);
  TRY(run_guard::after_agent(guard, repository));
  // A run stopped by a usage limit is not tested. outcome.test then stays empty, which also rules
  // out the fix turn below.
  if (test_command && !output.limited()) outcome.test = TRY(checked_tests(guard, repository, worktree, *test_command, work_turn));
  outcome.turns.push_back(std::move(work_turn));

  // A fix needs a failing test after a clean agent run; an agent that itself failed is not asked
  // again. A test result exists only if test_command is set, so dereferencing it inside is valid.
  if (outcome.test && !outcome.test->passed && output.success) {
    turns::Started fix = turns::start(escalation, "fix");
    const std::string fix_text = gated(fix_prompt(prompt, *outcome.test), test_command, escalation.engine);
    // Replaces the work turn's output, so the outcome carries the fix run's final text, limit and
    // success. What is kept of the first run is in work_turn.
    output = TRY(run_agent(escalation, program, worktree, fix_text, agent_limit));
    turns::TurnRecord fix_turn = std::move(fix).finished(output);
    TRY(run_guard::after_agent(guard, repository));
    // If the fix run hits a limit, outcome.test keeps the first, failing result.
    if (!output.limited()) outcome.test = TRY(checked_tests(guard, repository, worktree, *test_command, fix_turn));
    outcome.turns.push_back(std::move(fix_turn));
    outcome.retried = true;
  }

  const DiffStats stats = TRY(diff_stats(worktree, context.base_head, guard.snapshot));
  // Test artifacts stay in the worktree but are not the task's change.
  const std::size_t artifacts = guard.artifacts.size();
  // The sizes are unsigned, so a plain subtraction could wrap. 5 files with 2 artifacts give 3,
  // and 2 files with 3 artifacts give 0.
  outcome.files_changed = stats.files > artifacts ? stats.files - artifacts : 0;
  outcome.insertions = stats.insertions;
  outcome.deletions = stats.deletions;
  outcome.output = std::move(output);
  outcome.guard = std::move(guard);
  return outcome;
}

}  // namespace

Error requires_review(const fs::path& worktree, Error cause) {
  return std::move(cause).context("task worktree " + util::path_text(worktree) + " requires review");
}

// Every error from the run, even one raised before an agent started, gets the worktree's path, so
// the user can find what was left there.
Result<Outcome> execute(const routing::Routes& routes, const fs::path& program, const WorktreeContext& context,
                        const std::string& prompt, const std::optional<std::string>& test_command,
                        std::chrono::nanoseconds agent_limit) {
  auto outcome = execute_unwrapped(routes, program, context, prompt, test_command, agent_limit);
  if (!outcome) return fail(requires_review(context.worktree, std::move(outcome).error()));
  return outcome;
}

Result<task_worktrees::TaskWorktree> create_worktree(const fs::path& root, std::string_view subject) {
  const fs::path directory = TRY(workflow_storage::resolve(std::nullopt));
  workflows::WorkflowStore store = TRY(workflows::WorkflowStore::open(directory));
  task_worktrees::TaskWorktree record =
      TRY(task_worktrees::prepare_chat_worktree(store, root, subject, directory / kCheckoutsFolder));
  // Turns a record without a worktree into an error, so callers can use the field of a returned
  // record directly.
  if (!record.worktree) return fail("worktree was not created");
  return record;
}

// The file count comes from the guard's snapshot and the line counts from git, which leaves
// untracked files out of this diff. The two can therefore cover different files.
Result<DiffStats> diff_stats(const fs::path& worktree, const std::string& base_head,
                             const run_guard::Snapshot& checked) {
  const auto shortstat = util::git_output(worktree, {"diff", "--shortstat", base_head, "--"});
  DiffStats stats;
  stats.files = checked.changes.size();
  // A failed git call does not fail the run; both line counts are then 0.
  std::tie(stats.insertions, stats.deletions) = parse_shortstat(shortstat ? shortstat->out : "");
  return stats;
}

// Reads the parts between commas and keeps the first word of each as its number. "3 files changed,
// 10 insertions(+), 2 deletions(-)" gives {10, 2}; the files part matches neither word and is
// ignored. A part git leaves out stays 0.
std::pair<std::size_t, std::size_t> parse_shortstat(std::string_view text) {
  std::size_t insertions = 0;
  std::size_t deletions = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const std::string_view trimmed = util::trim(part);
    const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t\n\v\f\r"));
    const std::size_t number = util::parse_unsigned_decimal(first, SIZE_MAX).value_or(0);
    // The singular matches both "1 insertion(+)" and "10 insertions(+)".
    if (part.find("insertion") != std::string_view::npos) insertions = number;
    if (part.find("deletion") != std::string_view::npos) deletions = number;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {insertions, deletions};
}

}  // namespace corvandel::dot::run
