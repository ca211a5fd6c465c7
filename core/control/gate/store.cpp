// The gate ledger of a worktree: finished rows and pending discards.
#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/beneath.h"
#include "core/base/util/time.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::run {

namespace {

// Keeps a worktree's gate results in a SQLite file inside its .corvandel folder, in one table for
// finished rows and one for discards still waiting. GateStore::open creates the folder and both
// tables when needed, and the other GateStore methods prepare a statement on that connection, bind
// by position and run it. The column order in the SQL, the bind numbers and the column numbers in
// read_row and read_pending must therefore change together. list_rows is the read path that
// creates nothing when there is no ledger, and to_json shapes a row for output.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS gate_rows (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  project_root TEXT NOT NULL,
  command TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  exit_code INTEGER,
  passed INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  description TEXT NOT NULL,
  log_tail TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS gate_pending (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  project_root TEXT NOT NULL,
  workdir TEXT NOT NULL,
  base_commit TEXT NOT NULL,
  command TEXT NOT NULL,
  exit_code INTEGER,
  passed INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  description TEXT NOT NULL,
  prompt TEXT NOT NULL,
  log_tail TEXT NOT NULL,
  snapshot BLOB NOT NULL,
  asked_head TEXT NOT NULL,
  asked_fingerprint TEXT,
  asked_status TEXT NOT NULL
);
)";

// The numbers ?1 to ?12 are the indexes GateStore::insert binds; a new column needs a place here,
// in the bind calls and in the schema.
constexpr std::string_view kInsertRow = R"(
INSERT INTO gate_rows (id, thread_id, project_root, command, commit_sha, exit_code, passed, duration_ms,
                       status, description, log_tail, created_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))";

// created_at_ms serves only for the order and is not selected, so a GateRow read back carries no
// time. Rows stored in the same millisecond have no promised order between them.
constexpr std::string_view kListRows = R"(
SELECT id, thread_id, project_root, command, commit_sha, exit_code, passed, duration_ms, status, description,
       log_tail
FROM gate_rows ORDER BY created_at_ms ASC)";

constexpr std::string_view kInsertPending = R"(
INSERT INTO gate_pending (id, thread_id, project_root, workdir, base_commit, command, exit_code, passed,
                          duration_ms, description, prompt, log_tail, snapshot, asked_head, asked_fingerprint,
                          asked_status)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))";

// Ends after the table name so that latest_pending and pending can each append their own clause.
constexpr std::string_view kPendingColumns = R"(
SELECT id, thread_id, project_root, workdir, base_commit, command, exit_code, passed, duration_ms, description,
       prompt, log_tail, snapshot, asked_head, asked_fingerprint, asked_status
FROM gate_pending)";

std::int64_t stored_duration(std::uint64_t duration_ms) {
  // SQLite integers are signed 64-bit. A duration of 2^63 or more would turn negative in the cast,
  // so it is stored as 2^63 - 1 instead.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(duration_ms, kMax));
}

// A negative value in the table reads as 0; cast directly, -1 would become the largest unsigned
// number.
std::uint64_t read_duration(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

Result<void> bind_exit_code(util::Statement& statement, int index, std::optional<std::int32_t> code) {
  // NULL keeps "no exit code" apart from exit code 0.
  if (!code) return statement.bind_null(index);
  return statement.bind_int64(index, *code);
}

std::optional<std::int32_t> column_exit_code(const util::Statement& statement, int column) {
  // Has to be asked before the integer is read, since SQLite gives 0 for a NULL column and a
  // missing code would look like a clean exit.
  if (statement.column_is_null(column)) return std::nullopt;
  return static_cast<std::int32_t>(statement.column_int64(column));
}

std::optional<std::string> column_optional_text(const util::Statement& statement, int column) {
  if (statement.column_is_null(column)) return std::nullopt;
  return statement.column_text(column);
}

// A view of the same memory, not a copy, so the text has to outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Column numbers start at 0 and follow kListRows, whereas bind indexes start at 1: the exit code
// is bound as 6 and read as 5.
GateRow read_row(const util::Statement& statement) {
  GateRow row;
  row.id = statement.column_text(0);
  row.thread_id = statement.column_text(1);
  row.project_root = statement.column_text(2);
  row.command = statement.column_text(3);
  row.commit = statement.column_text(4);
  row.exit_code = column_exit_code(statement, 5);
  row.passed = statement.column_int64(6) != 0;
  row.duration_ms = read_duration(statement.column_int64(7));
  // Goes through parse_status, so a status text it does not know turns into Crash and is not
  // rejected.
  row.status = parse_status(statement.column_text(8));
  row.description = statement.column_text(9);
  row.log_tail = statement.column_text(10);
  return row;
}

// Column numbers follow kPendingColumns, one less than the bind indexes in put_pending.
PendingRecord read_pending(const util::Statement& statement) {
  PendingRecord record;
  record.id = statement.column_text(0);
  record.thread_id = statement.column_text(1);
  record.project_root = statement.column_text(2);
  record.workdir = statement.column_text(3);
  record.base_commit = statement.column_text(4);
  record.command = statement.column_text(5);
  record.exit_code = column_exit_code(statement, 6);
  record.passed = statement.column_int64(7) != 0;
  record.duration_ms = read_duration(statement.column_int64(8));
  record.description = statement.column_text(9);
  record.prompt = statement.column_text(10);
  record.log_tail = statement.column_text(11);
  // The snapshot is stored as a blob and copied by length, so a NUL byte inside the gate file's
  // bytes survives the round trip.
  std::vector<std::uint8_t> snapshot = statement.column_blob(12);
  record.snapshot.assign(snapshot.begin(), snapshot.end());
  record.asked_head = statement.column_text(13);
  record.asked_fingerprint = column_optional_text(statement, 14);
  record.asked_status = statement.column_text(15);
  return record;
}

std::int64_t created_at_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which is stored as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// Reads back what status_name writes. Unknown text becomes Crash, so a damaged row is never taken
// for a kept one.
GateStatus parse_status(std::string_view text) {
  if (text == "keep") return GateStatus::Keep;
  if (text == "discard") return GateStatus::Discard;
  return GateStatus::Crash;
}

// Looks without creating anything, unlike GateStore::open. A folder that cannot be opened and a
// ledger that is not a regular file both answer false.
bool has_ledger(const fs::path& folder) {
  auto project = util::Beneath::open(folder);
  // O_PATH gives a descriptor good enough for fstat without opening the file for reading.
  auto file = project ? project->open(kLedgerFile, O_PATH) : Result<util::UniqueFd>(fail("unavailable"));
  struct stat st {};
  return file && ::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<GateStore> GateStore::open(const fs::path& folder) {
  const util::Beneath project = TRY(util::Beneath::open(folder));
  // SQLite reaches the ledger and its journals through this folder's
  // descriptor, never by the folder's path; the ledger must be a file.
  util::UniqueFd state = TRY_CONTEXT(util::make_state_folder(project, 0777), "could not create .corvandel");
  struct stat st {};
  // A link is seen as itself and refused along with folders and devices. When the stat fails, as
  // for a ledger not yet made, the open below goes ahead.
  if (::fstatat(state.get(), "gates.sqlite3", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail("could not open the gate ledger: it is not a regular file");
  }
  util::Database db =
      TRY_CONTEXT(util::Database::open_in(state.get(), "gates.sqlite3"), "could not open the gate ledger");
  // Runs at each open; IF NOT EXISTS leaves existing tables and their rows alone, so a column
  // added to the schema text does not reach a ledger that already has the table.
  TRY(db.exec(kSchema));
  return GateStore(std::move(state), std::move(db));
}

Result<void> GateStore::insert(const GateRow& row) {
  util::Statement statement = TRY(db_.prepare(kInsertRow));
  TRY(statement.bind_text(1, row.id));
  TRY(statement.bind_text(2, row.thread_id));
  TRY(statement.bind_text(3, row.project_root));
  TRY(statement.bind_text(4, row.command));
  TRY(statement.bind_text(5, row.commit));
  TRY(bind_exit_code(statement, 6, row.exit_code));
  TRY(statement.bind_int64(7, row.passed ? 1 : 0));
  TRY(statement.bind_int64(8, stored_duration(row.duration_ms)));
  TRY(statement.bind_text(9, status_name(row.status)));
  TRY(statement.bind_text(10, row.description));
  TRY(statement.bind_text(11, row.log_tail));
  // The time is taken here, at insertion, and not from the row, so list returns rows in the order
  // they were recorded as long as the clock does not go back.
  TRY(statement.bind_int64(12, created_at_ms()));
  return statement.run();
}

Result<std::vector<GateRow>> GateStore::list() {
  util::Statement statement = TRY(db_.prepare(kListRows));
  std::vector<GateRow> rows;
  for (;;) {
    util::StepResult step = TRY_CONTEXT(statement.step(), "could not read gate rows");
    // Done is the only successful way out; a failed step drops the rows gathered so far and
    // returns the error.
    if (step == util::StepResult::Done) return rows;
    rows.push_back(read_row(statement));
  }
}

// Replaces whatever the thread had pending, so after a successful call it has exactly one record,
// even when the new id differs from the old one.
Result<void> GateStore::put_pending(const PendingRecord& record) {
  util::Statement remove = TRY(db_.prepare("DELETE FROM gate_pending WHERE thread_id=?1"));
  TRY(remove.bind_text(1, record.thread_id));
  TRY(remove.run());
  util::Statement statement = TRY(db_.prepare(kInsertPending));
  TRY(statement.bind_text(1, record.id));
  TRY(statement.bind_text(2, record.thread_id));
  TRY(statement.bind_text(3, record.project_root));
  TRY(statement.bind_text(4, record.workdir));
  TRY(statement.bind_text(5, record.base_commit));
  TRY(statement.bind_text(6, record.command));
  TRY(bind_exit_code(statement, 7, record.exit_code));
  TRY(statement.bind_int64(8, record.passed ? 1 : 0));
  TRY(statement.bind_int64(9, stored_duration(record.duration_ms)));
  TRY(statement.bind_text(10, record.description));
  TRY(statement.bind_text(11, record.prompt));
  TRY(statement.bind_text(12, record.log_tail));
  TRY(statement.bind_blob(13, as_bytes(record.snapshot)));
  TRY(statement.bind_text(14, record.asked_head));
  // NULL records that no fingerprint was available, which column_optional_text turns back into
  // none; an empty text would read as a fingerprint.
  if (record.asked_fingerprint) {
    TRY(statement.bind_text(15, *record.asked_fingerprint));
  } else {
    TRY(statement.bind_null(15));
  }
  TRY(statement.bind_text(16, record.asked_status));
  return statement.run();
}

// Deleting an id that is not there matches no row, which SQL does not treat as an error.
Result<void> GateStore::delete_pending(const std::string& id) {
  util::Statement statement = TRY(db_.prepare("DELETE FROM gate_pending WHERE id=?1"));
  TRY(statement.bind_text(1, id));
  return statement.run();
}

// Reads at most one record. A null id means the SQL has no parameter to bind; no matching row is
// an empty optional, not an error.
Result<std::optional<PendingRecord>> GateStore::query_pending(std::string_view sql, const std::string* id) {
  // Run as a lambda so that each TRY inside returns here, and one place adds the context to
  // whichever step failed.
  auto read = [&]() -> Result<std::optional<PendingRecord>> {
    util::Statement statement = TRY(db_.prepare(sql));
    if (id != nullptr) TRY(statement.bind_text(1, *id));
    if (TRY(statement.step()) == util::StepResult::Done) return std::optional<PendingRecord>();
    return std::optional<PendingRecord>(read_pending(statement));
  }();
  if (!read) return fail(std::move(read).error().context("could not read a pending discard"));
  return read;
}

Result<std::optional<PendingRecord>> GateStore::latest_pending() {
  // SQLite gives a new row a rowid above the largest in the table, so the highest one belongs to
  // the record inserted last.
  return query_pending(std::string(kPendingColumns) + " ORDER BY rowid DESC LIMIT 1", nullptr);
}

Result<std::optional<PendingRecord>> GateStore::pending(const std::string& id) {
  return query_pending(std::string(kPendingColumns) + " WHERE id=?1", &id);
}

void to_json(nlohmann::ordered_json& out, const GateRow& row) {
  out = nlohmann::ordered_json::object();
  out["id"] = row.id;
  out["threadId"] = row.thread_id;
  out["projectRoot"] = row.project_root;
  out["command"] = row.command;
  out["commit"] = row.commit;
  // The key is present in either case, with null when there was no exit code.
  out["exitCode"] = row.exit_code ? nlohmann::ordered_json(*row.exit_code) : nlohmann::ordered_json(nullptr);
  out["passed"] = row.passed;
  out["durationMs"] = row.duration_ms;
  out["status"] = std::string(status_name(row.status));
  out["description"] = row.description;
  out["logTail"] = row.log_tail;
}

Result<std::vector<GateRow>> list_rows(const fs::path& folder) {
  // Opening the store would create the folder and the database, so merely listing a worktree
  // without a ledger stops here with an empty list.
  if (!has_ledger(folder)) return std::vector<GateRow>();
  GateStore store = TRY(GateStore::open(folder));
  return store.list();
}

}  // namespace corvandel::gate::run
