/*
 * Takes a planned task from an empty worktree to a commit on its own branch and fills in the
 * report on the way. The guard that comes back from the agent run carries the accepted snapshot;
 * staging checks the worktree against it and yields a revision, which the commit takes. Most
 * failures once the worktree exists are wrapped so that the error names it. Receipt, remembered
 * facts and the session-end summary come last, since they need the report of committed work.
 */
#include "core/dot/run/worktree_run.h"

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/run/run.h"
#include "core/dot/run/run_internal.h"
#include "core/dot/task_log/task_log.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::dot {

namespace {

namespace fs = std::filesystem;

// A blank command would "pass" without testing anything.
std::optional<std::string> test_command_of(const report::Report& report) {
  // With no value here, `run::gated` hands the prompt back unchanged, so the agent is told nothing
  // about tests.
  if (report.unverified || !report.plan.test_command) return std::nullopt;
  std::string command(util::trim_unicode(*report.plan.test_command));
  if (command.empty()) return std::nullopt;
  return command;
}

template <class T>
Result<T> reviewed(const fs::path& worktree, Result<T> result) {
  if (!result) return fail(run::requires_review(worktree, std::move(result).error()));
  return result;
}

}  // namespace

Result<std::string> agent_command(const report::Report& report, const routing::Routes& routes,
                                  const fs::path& program) {
  const std::string prompt = run::gated(report.plan.prompt, test_command_of(report), routes.primary.engine);
  return run::command_line(program, routes.primary, prompt);
}

std::string commit_subject(std::string_view task) {
  std::string_view text = util::trim_unicode(task);
  // Without a newline `find` gives npos and the whole text stays. "Fix login\r\nDetails" is cut to
  // "Fix login\r", and the next line drops the '\r'.
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

Result<report::Report> run_in_worktree(report::Report report, const routing::Routes& routes, const fs::path& program,
                                       const fs::path& root, const RecordLine& record_line, task_log::TaskLine& running,
                                       const Finishing& finishing) {
  const std::string subject = commit_subject(report.task);
  const task_worktrees::TaskWorktree record = TRY(run::create_worktree(root, subject));
  const fs::path worktree = *record.worktree;
  running.worktree = util::path_text(worktree);
  // Recorded before the agent starts, so the logged line already names the worktree if a later
  // step fails. If recording fails, the run ends here with the worktree already made.
  TRY(record_line(running));

  // Opened once for the run, its staging and the commit.
  const source_control::Repository repository =
      TRY(reviewed(worktree, source_control::Repository::open(worktree)));
  const run::WorktreeContext context{
      .worktree = worktree, .base_head = record.base_head, .guard = std::nullopt, .repository = &repository};
  run::Outcome outcome =
      TRY(run::execute(routes, program, context, report.plan.prompt, test_command_of(report), run::kAgentLimit));
  if (!outcome.guard) return fail(std::string(kNoGuard));
  // The run's last check took the guard's snapshot, and only reads followed.
  const std::string revision = TRY(reviewed(worktree, run_guard::stage_accepted(*outcome.guard, repository)));
  TRY_CONTEXT(task_worktrees::commit_staged(repository, subject, revision),
              "could not commit task work in " + util::path_text(worktree));

  // This copy and `limited` must be taken before `outcome` is moved into the report below.
  const run_guard::CommitGuard staged_guard = *outcome.guard;
  const bool limited = outcome.output.limited();
  report.worktree = worktree;
  report.branch = record.branch;
  report = std::move(report).finished(std::move(outcome));
  // The commit already exists at this point: a failure returns an error instead of the report, and
  // skips the receipt and the remembering.
  report.commit_guard = TRY(reviewed(worktree, run_guard::after_commit(staged_guard, repository)));

  if (finishing.write_receipt) {
    auto receipt = finishing.write_receipt(report, root, record.base_head);
    // The work is committed; a missing receipt only leaves the report without one.
    if (receipt) report.receipt = std::move(*receipt);
  }
  // A run that surely hit a usage limit is not remembered, though its session end is still
  // reported below.
  if (!limited && finishing.remember) report.add_turns(finishing.remember(report, root, routes.primary.kind));
  memory_bridge::on_session_end(model::id(report.agent), root, report.summary ? *report.summary : report.one_line());
  return report;
}

}  // namespace corvandel::dot
