/*
 * Closes a task from its finished report: a ledger entry, a brain call that feeds the project
 * memory, and a log row. The functions share no state and don't call each other, so the caller
 * sets their order. Only the ledger write hands its failure back; the memory step ends quietly
 * instead.
 */
#include "core/dot/finish/finish.h"

#include <utility>

#include "core/base/util/digest.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/context/context.h"
#include "core/dot/memory/memory.h"
#include "core/work/ledger/ledger.h"

namespace corvandel::dot::finish {

namespace fs = std::filesystem;

Result<std::string> write_receipt(const report::Report& report, const fs::path& project,
                                  std::string_view base_commit) {
  ledger::LedgerEntry entry = ledger::LedgerEntry::prepared(
      "dot:" + report.brain, report.id, std::string(model::id(report.agent)), util::path_text(project),
      report.branch, std::string(base_commit), report.worktree ? util::path_text(*report.worktree) : std::string(),
      util::sha256_hex(report.plan.prompt), "full", {}, {}, false);
  entry.kind = "dot";
  // Every status but Done is booked as failed, with the report's one-line text as the reason.
  entry.status = report.status == report::Status::Done ? ledger::LedgerStatus::acked()
                                                       : ledger::LedgerStatus::failed(report.one_line());
  // A failed append returns here, so the caller gets an id only for an entry that was appended.
  TRY(ledger::append(project, entry));
  return entry.id;
}

std::optional<turns::TurnRecord> remember(const Ask& ask, const fs::path& project, const report::Report& report,
                                          std::optional<routing::TaskKind> kind) {
  // Without a summary, or with a memory that can't be read, the brain isn't asked and there is no
  // turn to store.
  if (!report.summary) return std::nullopt;
  const memory::MemoryFile memory_file = memory::project_file(project);
  auto memory_text = memory::read(memory_file);
  if (!memory_text) return std::nullopt;
  const std::string prompt = context::memory_prompt(report.task, report.one_line(), *report.summary, *memory_text);
  Asked asked = ask(project, prompt, kMemoryCallLimit, "memory", kind);
  if (asked.answer) {
    // The facts are a nicety: a failed write must not fail a finished task.
    (void)memory::apply(memory_file, kProjectMemoryLines, context::parse_facts(*asked.answer));
  }
  // Reached even when the brain gave no answer, so the failed call is still recorded.
  return std::move(asked.turn);
}

task_log::TaskLine task_line(const report::Report& report, std::string_view result) {
  task_log::TaskLine line;
  line.id = report.id;
  line.ts = task_log::now();
  line.project = util::path_text(report.project);
  line.agent = std::string(model::id(report.agent));
  // Trimming comes first so that leading white space doesn't use up the limit.
  line.task = util::truncate(util::trim_unicode(report.task), kTaskLineTaskLimit);
  line.result = std::string(result);
  line.links = report.branch ? "branch " + *report.branch : std::string();
  return line;
}

}  // namespace corvandel::dot::finish
