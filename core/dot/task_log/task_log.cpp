/*
 * Stores task lines and model-call turns in SQLite and gives lines back as rows, JSON or one-line
 * text. Opening goes through the storage functions for the connection and its lock, then creates
 * the tables, and full-text indexing is simply switched off when its table cannot be created.
 * Writes run in one transaction and refresh the backups after the commit, provided the log has a
 * path. Folding replaces a project's old unpinned lines with one pinned summary, whose task text
 * is also where the running totals are kept, so its wording and its parser must agree.
 */
#include "core/dot/task_log/task_log.h"

#include <chrono>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::dot::task_log {
namespace {

namespace fs = std::filesystem;

// Runs on each writable open, so it must stay repeatable. IF NOT EXISTS leaves an existing table
// as it is: a column added here would not reach databases that already have the table.
constexpr std::string_view kTaskLogSchema =
    "CREATE TABLE IF NOT EXISTS task_log (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, project TEXT NOT NULL, "
    "agent TEXT NOT NULL, task TEXT NOT NULL, result TEXT NOT NULL, links TEXT NOT NULL DEFAULT '', "
    "worktree TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, count INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS task_log_project_ts ON task_log(project, ts);";

// The last CHECK ties two columns together: the cost is NULL exactly when cost_source is
// 'unknown'. A turn with a cost and 'unknown', or without a cost and any other source, is
// rejected.
constexpr std::string_view kTurnSchema =
    "CREATE TABLE IF NOT EXISTS turn (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, task_id TEXT, "
    "seq INTEGER NOT NULL, role TEXT NOT NULL, started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, "
    "engine TEXT NOT NULL, kind TEXT NOT NULL, tier TEXT NOT NULL, tier_reason TEXT NOT NULL, "
    "model TEXT NOT NULL CHECK (model <> ''), model_reported TEXT, input_tokens INTEGER, output_tokens INTEGER, "
    "cache_read_tokens INTEGER, cache_write_tokens INTEGER, usage_source TEXT NOT NULL, cost_usd_micros INTEGER, "
    "cost_source TEXT NOT NULL, price_ref TEXT, gate TEXT NOT NULL, gate_command TEXT, outcome TEXT NOT NULL, "
    "UNIQUE (job_id, seq), CHECK ((cost_usd_micros IS NULL) = (cost_source = 'unknown')));"
    "CREATE INDEX IF NOT EXISTS turn_task ON turn(task_id, job_id, seq);";

// An FTS5 table has no unique key, so nothing here stops two rows with the same id; record_inner
// deletes before it inserts for that reason. UNINDEXED keeps the id readable but out of text
// searches.
constexpr std::string_view kFullTextSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS task_log_fts USING fts5(id UNINDEXED, text);";

// Updating in place keeps the row's rowid, which recent() uses to order lines of equal time. A
// delete and insert could move a re-recorded line among its peers.
constexpr std::string_view kUpsertLine =
    "INSERT INTO task_log(id,ts,project,agent,task,result,links,worktree,pinned) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
    "ON CONFLICT(id) DO UPDATE SET ts=excluded.ts, project=excluded.project, agent=excluded.agent, "
    "task=excluded.task, result=excluded.result, links=excluded.links, worktree=excluded.worktree, "
    "pinned=excluded.pinned";

// A turn whose id, or whose job_id and seq together, is already stored is skipped without an
// error, and the first record stays. The clause covers uniqueness only: a NOT NULL or CHECK
// violation still fails the statement.
constexpr std::string_view kInsertTurn =
    "INSERT INTO turn (id, job_id, task_id, seq, role, started_at, duration_ms, engine, kind, tier, tier_reason, "
    "model, model_reported, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, usage_source, "
    "cost_usd_micros, cost_source, price_ref, gate, gate_command, outcome) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) ON CONFLICT DO NOTHING";

// row_line reads these columns by position, so a change of order or number must be made in both
// places.
constexpr std::string_view kSelectLine =
    "SELECT id, ts, project, agent, task, result, links, worktree, pinned FROM task_log";

// SQLite's LIKE ignores ASCII case by default, so "Failed: timeout" counts as failed too. The
// conditions must match those of kFoldDelete, or the summary would count lines that were not
// removed, or miss some that were.
constexpr std::string_view kFoldGroups =
    "SELECT project, COUNT(*), SUM(CASE WHEN result LIKE 'failed%' THEN 1 ELSE 0 END), MAX(ts) "
    "FROM task_log WHERE ts < ?1 AND pinned=0 AND id NOT LIKE ?2 GROUP BY project";

constexpr std::string_view kFoldDelete =
    "DELETE FROM task_log WHERE project=?1 AND ts < ?2 AND pinned=0 AND id NOT LIKE ?3";

constexpr std::int64_t kFoldAge = 2592000;
constexpr std::string_view kFoldedPrefix = "folded:";
constexpr std::size_t kLineLimit = 240;

// An absent value becomes NULL while an empty string stays an empty string, so the two remain
// distinct in the database.
Result<void> bind_optional_text(util::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (!value) return stmt.bind_null(index);
  return stmt.bind_text(index, *value);
}

Result<void> bind_optional_int(util::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (!value) return stmt.bind_null(index);
  return stmt.bind_int64(index, *value);
}

// The indexes follow the column list of kInsertTurn, not the field order of the record. Absent
// token counts and costs are stored as NULL rather than 0, which keeps "not known" apart from
// "none".
Result<void> bind_turn(util::Statement& stmt, const turns::TurnRecord& turn) {
  TRY(stmt.bind_text(1, turn.id));
  TRY(stmt.bind_text(2, turn.job_id));
  TRY(bind_optional_text(stmt, 3, turn.task_id));
  TRY(stmt.bind_int64(4, turn.seq));
  TRY(stmt.bind_text(5, turn.role));
  TRY(stmt.bind_int64(6, turn.started_at));
  TRY(stmt.bind_int64(7, turn.duration_ms));
  TRY(stmt.bind_text(8, model::id(turn.engine)));
  TRY(stmt.bind_text(9, turn.kind));
  TRY(stmt.bind_text(10, routing::tier_name(turn.tier)));
  TRY(stmt.bind_text(11, turn.tier_reason));
  TRY(stmt.bind_text(12, turn.model));
  TRY(bind_optional_text(stmt, 13, turn.model_reported));
  TRY(bind_optional_int(stmt, 14, turn.input_tokens));
  TRY(bind_optional_int(stmt, 15, turn.output_tokens));
  TRY(bind_optional_int(stmt, 16, turn.cache_read_tokens));
  TRY(bind_optional_int(stmt, 17, turn.cache_write_tokens));
  TRY(stmt.bind_text(18, turn.usage_source));
  TRY(bind_optional_int(stmt, 19, turn.cost_usd_micros));
  TRY(stmt.bind_text(20, turns::cost_source_word(turn.cost_source)));
  TRY(bind_optional_text(stmt, 21, turn.price_ref));
  TRY(stmt.bind_text(22, turns::gate_word(turn.gate)));
  TRY(bind_optional_text(stmt, 23, turn.gate_command));
  TRY(stmt.bind_text(24, turn.outcome));
  return {};
}

// Opens no transaction itself: record() and fold() hold one around it, so that a line and its
// index text are committed together.
Result<void> record_inner(util::Database& db, bool full_text, const TaskLine& line) {
  auto upsert = TRY(db.prepare(kUpsertLine));
  TRY(upsert.bind_text(1, line.id));
  TRY(upsert.bind_int64(2, line.ts));
  TRY(upsert.bind_text(3, line.project));
  TRY(upsert.bind_text(4, line.agent));
  TRY(upsert.bind_text(5, line.task));
  TRY(upsert.bind_text(6, line.result));
  TRY(upsert.bind_text(7, line.links));
  TRY(upsert.bind_text(8, line.worktree));
  TRY(upsert.bind_int64(9, line.pinned ? 1 : 0));
  TRY(upsert.run());
  if (!full_text) return {};
  // Clears the text of an earlier recording of this id; without it a re-recorded line would be
  // indexed twice, once with outdated words.
  auto remove = TRY(db.prepare("DELETE FROM task_log_fts WHERE id=?1"));
  TRY(remove.bind_text(1, line.id));
  TRY(remove.run());
  auto insert = TRY(db.prepare("INSERT INTO task_log_fts(id,text) VALUES(?1,?2)"));
  TRY(insert.bind_text(1, line.id));
  TRY(insert.bind_text(2, fmt::format("{} {} {} {}", line.project, line.agent, line.task, line.result)));
  TRY(insert.run());
  return {};
}

// Every column of a stored line is NOT NULL; a NULL is a damaged row.
Result<TaskLine> row_line(const util::Statement& stmt) {
  for (int column = 0; column < 9; ++column) {
    if (stmt.column_is_null(column)) return fail(fmt::format("task log column {} is NULL", column));
  }
  return TaskLine{stmt.column_text(0), stmt.column_int64(1), stmt.column_text(2), stmt.column_text(3),
                  stmt.column_text(4),  stmt.column_text(5),  stmt.column_text(6), stmt.column_text(7),
                  stmt.column_int64(8) != 0};
}

// A missing id is a successful, empty result; an error means that the query failed or the row was
// damaged.
Result<std::optional<TaskLine>> get_line(util::Database& db, const std::string& id) {
  auto stmt = TRY(db.prepare(std::string(kSelectLine) + " WHERE id=?1"));
  TRY(stmt.bind_text(1, id));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<TaskLine>();
  return std::optional<TaskLine>(TRY(row_line(stmt)));
}

// The first two runs of ASCII digits of a summary text: its total and its
// failed count (0 for a missing or oversized number).
std::pair<std::int64_t, std::int64_t> summary_totals(std::string_view text) {
  // For "12 earlier tasks (3 failed) older than 30 days" the scan yields 12 and 3 and stops before
  // reaching 30. Text without digits, such as the empty task of a default TaskLine, yields 0 and
  // 0.
  std::int64_t numbers[2] = {0, 0};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < 2) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::int64_t value = 0;
    // An oversized number still takes its slot as 0, so the failed count cannot slide into the
    // place of the total.
    if (std::from_chars(text.data() + i, text.data() + end, value).ec != std::errc()) value = 0;
    numbers[found++] = value;
    i = end;
  }
  return {numbers[0], numbers[1]};
}

// The text must keep the total as its first number and the failed count as its second, because the
// next fold reads them back with summary_totals. The id depends on the project alone, so a later
// summary overwrites the earlier one.
TaskLine summary_line(const std::string& project, std::int64_t newest, std::int64_t total, std::int64_t failed) {
  TaskLine line;
  line.id = std::string(kFoldedPrefix) + project;
  line.ts = newest;
  line.project = project;
  line.agent = "various";
  line.task = fmt::format("{} earlier tasks ({} failed) older than {} days", total, failed, kFoldAge / 86400);
  line.result = "folded";
  line.pinned = true;
  return line;
}

struct FoldGroup {
  std::string project;
  std::int64_t count = 0;
  std::int64_t failed = 0;
  std::int64_t newest = 0;
};

// Collects all groups before returning, so the SELECT is finished by the time fold() starts
// deleting from the same table.
Result<std::vector<FoldGroup>> fold_groups(util::Database& db, std::int64_t cutoff, const std::string& pattern) {
  auto stmt = TRY(db.prepare(kFoldGroups));
  TRY(stmt.bind_int64(1, cutoff));
  TRY(stmt.bind_text(2, pattern));
  std::vector<FoldGroup> groups;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    groups.push_back(FoldGroup{stmt.column_text(0), stmt.column_int64(1), stmt.column_int64(2), stmt.column_int64(3)});
  }
  return groups;
}

// "%Y-%m-%d" of a Unix time; empty outside the calendar's years.
std::string utc_date(std::int64_t ts) {
  using namespace std::chrono;
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kFirstDay = sys_days{year::min() / January / 1}.time_since_epoch().count();
  constexpr std::int64_t kLastDay = sys_days{year::max() / December / 31}.time_since_epoch().count();
  // Rounds down rather than toward zero, so times before 1970 get the right day: for ts = -1 the
  // quotient is 0 and the remainder -1, giving day -1, which is 1969-12-31.
  std::int64_t day = ts / kDay - (ts % kDay < 0 ? 1 : 0);
  // Must precede the conversion below, as std::chrono::year cannot hold years beyond these bounds.
  if (day < kFirstDay || day > kLastDay) return {};
  year_month_day date{sys_days{days{day}}};
  int y = static_cast<int>(date.year());
  // Years past four digits carry their sign, as in ISO 8601's expanded form.
  std::string year_text = y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  return fmt::format("{}-{:02}-{:02}", year_text, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The last component of a path text; none for "/", "", "." or a path
// that ends in "..".
std::optional<std::string_view> final_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // Empty and "." pieces are passed over, so "/srv/app/" and "/srv/app/." both give "app". A
    // ".." is kept as a piece, since only one in last place makes the name unknown: "a/../b" gives
    // "b".
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string TaskLine::render() const {
  // A project text without a usable last component, such as "/", is shown whole.
  std::string_view name = final_component(project).value_or(project);
  std::string line = fmt::format("{} {} · {} · {} → {}", utc_date(ts), name, agent, task, result);
  if (!links.empty()) line += " · " + links;
  return util::truncate(line, kLineLimit);
}

void to_json(nlohmann::ordered_json& out, const TaskLine& line) {
  out = nlohmann::ordered_json::object();
  out["id"] = line.id;
  out["ts"] = line.ts;
  out["project"] = line.project;
  out["agent"] = line.agent;
  out["task"] = line.task;
  out["result"] = line.result;
  out["links"] = line.links;
  out["worktree"] = line.worktree;
  out["pinned"] = line.pinned;
}

std::int64_t now() { return util::now_unix_secs(); }

TaskLog::TaskLog(std::optional<fs::path> path, storage::LockFile lock, util::Database db, bool full_text)
    : path_(std::move(path)), lock_(std::move(lock)), db_(std::move(db)), full_text_(full_text) {}

Result<TaskLog> TaskLog::open_default() { return open(TRY(storage::default_database())); }

Result<TaskLog> TaskLog::open(const fs::path& path) { return open_checking(path, storage::Check::WholeFile); }

// initialize() returns a log without path or lock, and both are added afterwards. Until then the
// local database object holds the lock, so the connection is covered while the tables are created,
// and also if that fails.
Result<TaskLog> TaskLog::open_checking(const fs::path& path, storage::Check check) {
  storage::OpenDatabase database =
      TRY_CONTEXT(storage::open_database(path, check), "could not open task log " + path.string());
  TaskLog log = TRY(initialize(std::move(database.db)));
  log.path_ = path;
  log.lock_ = std::move(database.lock);
  return log;
}

Result<TaskLog> TaskLog::open_default_for_reading() {
  return open_for_reading(TRY(storage::default_database()));
}

// The read-only route skips initialize(), which would write the schema, and asks instead whether
// the index table exists. If both routes fail, the error of the first is returned, since it tells
// why the normal open did not work.
Result<TaskLog> TaskLog::open_for_reading(const fs::path& path) {
  auto writable = open_checking(path, storage::Check::PagesRead);
  if (writable) return writable;
  auto readable = storage::open_for_reading(path);
  if (!readable) return writable;
  const bool full_text = TRY(util::table_exists(readable->db, "task_log_fts"));
  return TaskLog(path, std::move(readable->lock), std::move(readable->db), full_text);
}

Result<TaskLog> TaskLog::initialize(util::Database db) {
  TRY(db.exec(kTaskLogSchema));
  TRY(db.exec(kTurnSchema));
  // A failure here is not an error: the log then works without a text index, and record_inner and
  // fold() leave the index alone.
  bool full_text = db.exec(kFullTextSchema).has_value();
  return TaskLog(std::nullopt, storage::LockFile(), std::move(db), full_text);
}

// The backup follows the commit, so an error from it does not mean that the line was lost.
// Recording the same line again is harmless, because the id is upserted.
Result<void> TaskLog::record(const TaskLine& line) {
  auto transaction = TRY(util::Transaction::begin(db_));
  TRY(record_inner(db_, full_text_, line));
  TRY(transaction.commit());
  return backup();
}

// A record that fails to bind or insert returns before the commit, so the batch is stored as a
// whole or not at all. Turns already present are passed over and do not count as failures.
Result<void> TaskLog::record_turns(const std::vector<turns::TurnRecord>& records) {
  auto transaction = TRY(util::Transaction::begin(db_));
  auto insert = TRY(db_.prepare(kInsertTurn));
  for (const auto& turn : records) {
    // SQLite refuses new bindings on a statement that has been run and not reset. Clearing them as
    // well keeps a value of the previous turn from lingering.
    TRY(insert.reset());
    insert.clear_bindings();
    TRY(bind_turn(insert, turn));
    TRY(insert.run());
  }
  TRY(transaction.commit());
  return backup();
}

Result<std::optional<TaskLine>> TaskLog::get(const std::string& id) { return get_line(db_, id); }

Result<std::vector<TaskLine>> TaskLog::recent(const std::optional<std::string>& project, std::int64_t limit) {
  // A project's lines are read from its index, newest first, as far as the
  // limit: a test of the parameter in the statement would make SQLite scan
  // and sort every line.
  auto stmt = TRY(db_.prepare(std::string(kSelectLine) + (project ? " WHERE project=?1" : " WHERE ?1 IS NULL") +
                              " ORDER BY ts DESC, rowid DESC LIMIT ?2"));
  // Without a project ?1 is bound as NULL, which makes "?1 IS NULL" true for every row; both forms
  // of the statement thus take the same two bindings.
  TRY(bind_optional_text(stmt, 1, project));
  TRY(stmt.bind_int64(2, limit));
  std::vector<TaskLine> lines;
  while (TRY(stmt.step()) == util::StepResult::Row) lines.push_back(TRY(row_line(stmt)));
  return lines;
}

// A project whose lines have all been folded is still listed, through its summary line.
Result<std::vector<std::string>> TaskLog::projects() {
  auto stmt = TRY(db_.prepare("SELECT project, MAX(ts) FROM task_log GROUP BY project ORDER BY 2 DESC"));
  std::vector<std::string> projects;
  while (TRY(stmt.step()) == util::StepResult::Row) projects.push_back(stmt.column_text(0));
  return projects;
}

// The cutoff is exclusive: with now = 10000000 it is 7408000, so a line at 7407999 is folded and
// one at 7408000 stays. All projects are folded in one transaction.
Result<std::int64_t> TaskLog::fold(std::int64_t now) {
  const std::int64_t cutoff = now - kFoldAge;
  const std::string pattern = std::string(kFoldedPrefix) + "%";
  std::int64_t folded = 0;
  auto transaction = TRY(util::Transaction::begin(db_));
  for (const auto& group : TRY(fold_groups(db_, cutoff, pattern))) {
    const std::string id = std::string(kFoldedPrefix) + group.project;
    // The old totals must be read before record_inner overwrites the summary. If it said 10 tasks
    // with 2 failed and this group has 4 with 1 failed, the new one says 14 and 3.
    auto [previous_total, previous_failed] =
        summary_totals(TRY(get_line(db_, id)).value_or(TaskLine{}).task);
    auto remove = TRY(db_.prepare(kFoldDelete));
    TRY(remove.bind_text(1, group.project));
    TRY(remove.bind_int64(2, cutoff));
    TRY(remove.bind_text(3, pattern));
    TRY(remove.run());
    // Has to follow the delete above, as it finds outdated index rows by their ids no longer being
    // in task_log.
    if (full_text_) TRY(db_.exec("DELETE FROM task_log_fts WHERE id NOT IN (SELECT id FROM task_log)"));
    TRY(record_inner(db_, full_text_,
                     summary_line(group.project, group.newest, group.count + previous_total,
                                  group.failed + previous_failed)));
    // Adds just the lines folded now, not the earlier totals carried into the summary.
    folded += group.count;
  }
  TRY(transaction.commit());
  // With nothing folded the database is unchanged, so the backup generations are not rotated for
  // it.
  if (folded > 0) TRY(backup());
  return folded;
}

Result<void> TaskLog::backup() {
  if (!path_) return {};
  return storage::backup_database(*path_, db_);
}

}  // namespace corvandel::dot::task_log

namespace corvandel::dot {

// The project is matched by equality with the stored text, so a path spelled differently from the
// recorded one finds no lines.
Result<std::vector<std::string>> recent_lines(task_log::TaskLog& log, const std::optional<std::filesystem::path>& project) {
  std::optional<std::string> text;
  if (project) text = util::path_text(*project);
  auto lines = TRY(log.recent(text, 5));
  std::vector<std::string> rendered;
  rendered.reserve(lines.size());
  for (const auto& line : lines) rendered.push_back(line.render());
  return rendered;
}

}  // namespace corvandel::dot
