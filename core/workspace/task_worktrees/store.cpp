// The records' rows in the workflow store, and the two store operations
// that make and remove checkouts.
#include <chrono>
#include <system_error>

#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::task_worktrees {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters; the error text in prepare_chat_worktree repeats the number and
// has to change with it.
constexpr std::size_t kMaxRequestBytes = 8192;

// The record column holds the whole JSON text. The other columns repeat parts of it for the
// queries to match on, so they have to be written together, as save_task_tree does.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS task_worktrees (id TEXT PRIMARY KEY, workspace TEXT NOT NULL, worktree TEXT, status "
    "TEXT NOT NULL, record TEXT NOT NULL)";

// Creates the table on first use, so no separate setup step has to run before the functions below.
// The pointer is borrowed from the store and must not outlive it.
Result<util::Database*> table(workflows::WorkflowStore& store) {
  TRY(store.connection().exec(kSchema));
  return &store.connection();
}

// The queries compare paths as plain text, so a folder has to be in canonical form before it is
// saved or looked up. A folder that no longer exists fails here.
Result<fs::path> canonical_of(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::canonical(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  return out;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool owns_checkout(const daemon::SessionInfo& session, const fs::path& checkout) {
  const std::string_view kind = session.state.kind();
  // An interrupted session counts as holding its folder although it is not running; a session in
  // any other state than these three does not block archiving.
  const bool holding = kind == "pending" || kind == "running" || kind == "interrupted";
  return holding && util::same_path(session.cwd, checkout);
}

// A queued or running conversation or automation run whose workspace or
// worktree is the checkout.
Result<bool> used_by_runs(util::Database& db, const fs::path& checkout) {
  auto rows = TRY(db.prepare(
      "SELECT workspace,json_extract(record,'$.worktree') FROM conversations WHERE status IN "
      "('queued','starting','running','waiting') UNION ALL SELECT workspace,json_extract(record,'$.worktree') FROM "
      "automation_runs WHERE status IN ('queued','running')"));
  while (TRY(rows.step()) == util::StepResult::Row) {
    for (int column = 0; column < 2; ++column) {
      // json_extract gives SQL NULL when the run's record has no worktree, and such a column is
      // passed over.
      if (rows.column_type(column) != util::ColumnType::Text) continue;
      if (util::same_path(fs::path(rows.column_text(column)), checkout)) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> save_task_tree(workflows::WorkflowStore& store, const TaskWorktree& record) {
  // Made before the database is touched, so a path that cannot be written as JSON leaves the old
  // row as it was.
  const std::string text = TRY(record_text(record));
  util::Database& db = *TRY(table(store));
  // Updating on conflict keeps the row's rowid, which task_worktrees sorts by; a REPLACE would
  // delete and insert, moving a record to the top at each status change.
  auto upsert = TRY(db.prepare(
      "INSERT INTO task_worktrees(id,workspace,worktree,status,record) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO "
      "UPDATE SET worktree=excluded.worktree,status=excluded.status,record=excluded.record"));
  TRY(upsert.bind_text(1, record.id));
  TRY(upsert.bind_text(2, util::path_text(record.workspace)));
  if (record.worktree) {
    TRY(upsert.bind_text(3, util::path_text(*record.worktree)));
  } else {
    // NULL equals nothing in SQL, so a record without a checkout is found through its workspace
    // only.
    TRY(upsert.bind_null(3));
  }
  TRY(upsert.bind_text(4, record.status));
  TRY(upsert.bind_text(5, text));
  return upsert.run();
}

Result<TaskWorktree> task_worktree(workflows::WorkflowStore& store, const fs::path& folder, std::string_view id) {
  util::Database& db = *TRY(table(store));
  const fs::path canonical = TRY(canonical_of(folder));
  // The id alone is not enough: the folder must match as well, so one project cannot reach
  // another's record. ?2 is bound once and used for both columns.
  auto query = TRY(db.prepare("SELECT record FROM task_worktrees WHERE id=?1 AND (workspace=?2 OR worktree=?2)"));
  TRY(query.bind_text(1, id));
  TRY(query.bind_text(2, util::path_text(canonical)));
  if (TRY(query.step()) != util::StepResult::Row) return fail("Isolated task is unavailable in this project");
  return read_record(query.column_text(0));
}

Result<std::vector<TaskWorktree>> task_worktrees(workflows::WorkflowStore& store, const fs::path& folder) {
  util::Database& db = *TRY(table(store));
  const fs::path canonical = TRY(canonical_of(folder));
  auto query = TRY(db.prepare("SELECT record FROM task_worktrees WHERE workspace=?1 OR worktree=?1 ORDER BY rowid DESC"));
  TRY(query.bind_text(1, util::path_text(canonical)));
  std::vector<TaskWorktree> records;
  while (TRY(query.step()) == util::StepResult::Row) records.push_back(TRY(read_record(query.column_text(0))));
  return records;
}

Result<bool> is_open_task_worktree(workflows::WorkflowStore& store, const fs::path& folder) {
  util::Database& db = *TRY(table(store));
  const fs::path canonical = TRY(canonical_of(folder));
  // An archived row keeps its worktree path, so the status test is what stops a folder later made
  // at the same place from counting as a task worktree.
  auto query = TRY(db.prepare("SELECT 1 FROM task_worktrees WHERE worktree=?1 AND status!='archived' LIMIT 1"));
  TRY(query.bind_text(1, util::path_text(canonical)));
  return TRY(query.step()) == util::StepResult::Row;
}

Result<TaskWorktree> prepare_chat_worktree(workflows::WorkflowStore& store, const fs::path& project,
                                           std::string_view request, const fs::path& storage) {
  if (request.size() > kMaxRequestBytes || request.find('\0') != std::string_view::npos) {
    return fail("Run request is limited to 8192 bytes without NUL");
  }
  const fs::path canonical = TRY(canonical_of(project));
  auto repository = TRY(source_control::Repository::open(canonical));
  // Resolves HEAD to a full commit id. In a repository without commits this fails, before any
  // record is saved.
  auto base = TRY(TRY(repository.run_git({"rev-parse", "--verify", "HEAD^{commit}"}, 10)).checked());
  TaskWorktree record;
  record.id = util::new_uuid_v4();
  record.workspace = canonical;
  record.request = std::string(request);
  // An id starting "1b4e28ba-" gives the branch "corvandel/chat/1b4e28ba".
  record.branch = std::string(kBranchPrefix) + record.id.substr(0, 8);
  record.base_head = base.text();
  record.status = "preparing";
  record.created_at = now_ms();
  // Saved before git makes anything, so an interruption during the checkout still leaves a row
  // that tells of the attempt.
  TRY(save_task_tree(store, record));
  // Not wrapped in TRY, because a failure has to be recorded below before it is returned.
  auto checkout = repository.worktree_at(record.branch, storage, record.base_head);
  if (checkout) {
    record.worktree = *checkout;
    record.status = "ready";
    TRY(save_task_tree(store, record));
    return record;
  }
  record.status = "failed";
  // The message is copied here, ahead of the return that moves the error out of checkout.
  record.error = checkout.error().full_message();
  TRY(save_task_tree(store, record));
  return fail(std::move(checkout).error());
}

// Everything up to the removal only inspects, so a refusal leaves checkout and record unchanged.
// The record is marked archived only once git has removed the checkout.
Result<TaskWorktree> archive_task_worktree(workflows::WorkflowStore& store, const fs::path& project,
                                           std::string_view id, std::span<const daemon::SessionInfo> sessions) {
  TaskWorktree record = TRY(task_worktree(store, project, id));
  if (record.status == "archived") return fail("This task worktree is already archived");
  const fs::path checkout = TRY(retained(record));
  for (const daemon::SessionInfo& session : sessions) {
    if (owns_checkout(session, checkout)) {
      return fail(
          "A live or interrupted session still owns this worktree. Stop/resolve its sessions and close its project "
          "window before archiving");
    }
  }
  if (TRY(used_by_runs(store.connection(), checkout))) return fail("A conversation or automation still uses this worktree");
  auto repository = TRY(source_control::Repository::open(project));
  // Git's own worktree remove refuses modified and untracked files but deletes ignored ones
  // without a word, so those have to be caught here.
  if (TRY(has_leftovers(checkout))) {
    return fail(
        "Worktree has changes, untracked files or ignored files. Preserve or remove them explicitly before archiving");
  }
  // record_text would refuse such a path as well, but only after the checkout was gone.
  if (!util::is_valid_utf8(checkout.native())) return fail("Invalid worktree path");
  {
    // Worktree creation holds the same lock; removal must not run beside it.
    auto lock = source_control::mutation_lock(repository.root());
    // The handle is declared before the guard and so is destroyed after it; the block ends before
    // the record is saved, which needs no repository lock.
    std::lock_guard<std::mutex> guard(*lock);
    TRY(TRY(repository.run_git_change({"worktree", "remove", "--", checkout.native()}, 30)).checked());
  }
  // The path and branch stay in the record: removing a worktree does not delete its branch, and
  // the row can still be found through the project.
  record.status = "archived";
  record.error.reset();
  TRY(save_task_tree(store, record));
  return record;
}

}  // namespace corvandel::task_worktrees
