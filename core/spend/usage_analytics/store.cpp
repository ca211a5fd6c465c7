// The usage analytics database: opening it safely, its schema, and the
// writes and reads of usage events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include <sqlite3.h>

#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/spend/usage_analytics/normalize.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/spend/usage_analytics/usage_analytics_internal.h"

namespace corvandel::usage_analytics {

namespace {

namespace fs = std::filesystem;

// A stored token count; a negative one is a conversion error.
Result<std::optional<std::uint64_t>> sql_to_token(std::optional<std::int64_t> value) {
  // A missing count is a success that holds an empty optional, so callers can tell "not recorded"
  // from a recorded 0 and from a failed conversion.
  if (!value) return std::optional<std::uint64_t>();
  if (*value < 0) return fail("negative token count " + std::to_string(*value));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

// Every event is normalised before this connection writes it, which checks
// all that the table's CHECK constraints do; SQLite 3.40 looks the
// cost_kind IN list up through a temporary table built for every row,
// which made up nearly half of an insert's cost.
constexpr std::string_view kPragmas =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA ignore_check_constraints = ON;";

// Runs at each open, so every statement is IF NOT EXISTS: a changed table definition here does not
// alter a database that already has the table. A usage event has two unique keys, `id` and the
// pair (source, session_id), and the upsert resolves conflicts on the pair only.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS usage_events (
  id TEXT PRIMARY KEY,
  project_path TEXT NOT NULL,
  chat_id TEXT,
  session_id TEXT NOT NULL,
  corvandel_session_id TEXT,
  run_id TEXT,
  provider TEXT NOT NULL,
  model TEXT,
  profile_id TEXT,
  occurred_at_unix INTEGER NOT NULL,
  source TEXT NOT NULL,
  parser_version TEXT NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  cache_read_tokens INTEGER,
  cache_write_tokens INTEGER,
  cost_kind TEXT NOT NULL CHECK(cost_kind IN ('actual', 'estimated', 'unknown')),
  cost_amount_micros INTEGER,
  cost_currency TEXT,
  cost_source TEXT,
  excluded INTEGER NOT NULL DEFAULT 0 CHECK(excluded IN (0, 1)),
  UNIQUE(source, session_id),
  CHECK((cost_kind = 'unknown' AND cost_amount_micros IS NULL AND cost_currency IS NULL
      AND cost_source IS NULL)
    OR (cost_kind IN ('actual', 'estimated') AND cost_amount_micros IS NOT NULL
      AND cost_currency IS NOT NULL AND cost_source IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS usage_events_time ON usage_events(occurred_at_unix);
CREATE INDEX IF NOT EXISTS usage_events_project ON usage_events(project_path);
CREATE TABLE IF NOT EXISTS usage_prices (
  cli TEXT NOT NULL,
  model_id TEXT NOT NULL,
  effective_from INTEGER NOT NULL,
  effective_until INTEGER,
  currency TEXT NOT NULL,
  input_per_million REAL,
  output_per_million REAL,
  cache_read_per_million REAL,
  cache_write_per_million REAL,
  source TEXT NOT NULL,
  is_override INTEGER NOT NULL CHECK(is_override IN (0, 1)),
  PRIMARY KEY(cli, model_id, effective_from, is_override),
  CHECK(effective_until IS NULL OR effective_until > effective_from)
);
CREATE INDEX IF NOT EXISTS usage_prices_lookup
  ON usage_prices(cli, model_id, effective_from, effective_until, is_override);)sql";

// The order is a contract with read_event, which reads these columns by position from 0. The
// `excluded` flag is left out, since UsageEvent has no field for it; the queries only filter on
// it.
constexpr std::string_view kColumns =
    "id, project_path, chat_id, session_id, corvandel_session_id, run_id, provider, model, profile_id, "
    "occurred_at_unix, source, parser_version, input_tokens, output_tokens, cache_read_tokens, "
    "cache_write_tokens, cost_kind, cost_amount_micros, cost_currency, cost_source";

// Parameters ?1 to ?20 are filled by bind_event in this order. In the update part `excluded.` is
// SQLite's name for the row that could not be inserted, not the table's `excluded` column; that
// column is not set at all, so a new row gets 0 and a replaced one keeps its flag. DO UPDATE
// changes the row in place and so fires the update triggers behind the totals. INSERT OR REPLACE
// would by default drop the old row without firing the delete trigger, and its session would be
// counted twice.
constexpr std::string_view kUpsert =
    "INSERT INTO usage_events (id, project_path, chat_id, session_id, corvandel_session_id, run_id, provider, "
    "model, profile_id, occurred_at_unix, source, parser_version, input_tokens, output_tokens, "
    "cache_read_tokens, cache_write_tokens, cost_kind, cost_amount_micros, cost_currency, cost_source) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
    "ON CONFLICT(source, session_id) DO UPDATE SET id=excluded.id, project_path=excluded.project_path, "
    "chat_id=excluded.chat_id, corvandel_session_id=excluded.corvandel_session_id, run_id=excluded.run_id, "
    "provider=excluded.provider, model=excluded.model, profile_id=excluded.profile_id, "
    "occurred_at_unix=excluded.occurred_at_unix, parser_version=excluded.parser_version, "
    "input_tokens=excluded.input_tokens, output_tokens=excluded.output_tokens, "
    "cache_read_tokens=excluded.cache_read_tokens, cache_write_tokens=excluded.cache_write_tokens, "
    "cost_kind=excluded.cost_kind, cost_amount_micros=excluded.cost_amount_micros, "
    "cost_currency=excluded.cost_currency, cost_source=excluded.cost_source";

// ---- Opening ----

// The last normal component of the path and what comes before it, as a
// path's components see them (a trailing "/" or "/." does not count); none
// when the path ends in ".." or has no component.
struct SplitPath {
  // "/" for a file directly under the root and "." for a bare file name, so it is not empty when
  // split_file_name returns it.
  std::string parent;
  std::string name;
};

// Works on the text alone and does not touch the disk. "/data/usage.db/./" loses "/", then "/.",
// and splits into "/data" and "usage.db".
std::optional<SplitPath> split_file_name(const std::string& text) {
  std::string trimmed = text;
  while (true) {
    // The size limits keep "/" and "/." from being trimmed to nothing. Both then reach the name
    // check below, as an empty name and as ".", and give none.
    if (trimmed.size() > 1 && trimmed.ends_with('/')) {
      trimmed.pop_back();
    } else if (trimmed.size() > 2 && trimmed.ends_with("/.")) {
      trimmed.resize(trimmed.size() - 2);
    } else {
      break;
    }
  }
  const size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  // For "/usage.db" the text before the slash is empty, which the next line would otherwise turn
  // into ".", the current folder.
  if (slash == 0) parent = "/";
  return SplitPath{parent.empty() ? "." : parent, std::move(name)};
}

// mkdir -p where every folder made gets `mode`.
Result<void> create_folders(const std::string& path, mode_t mode) {
  // A folder that already exists is accepted with the mode it has; only the ones made here get
  // `mode`.
  if (is_directory(path)) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Saved at once, because the calls below may overwrite errno before it is reported.
  const int error = errno;
  // ENOENT means a folder further up is missing, so the parent is made first and this one tried
  // again. With only "/a" present, "/a/b/c" fails, the call for "/a/b" makes that folder, and the
  // second mkdir makes "c".
  if (error == ENOENT) {
    auto split = split_file_name(path);
    // The parent must differ from the path, or the recursion would not end.
    if (split && split->parent != path) {
      TRY(create_folders(split->parent, mode));
      // Another process may have made the folder since the first attempt; finding it there counts
      // as success.
      if (::mkdir(path.c_str(), mode) == 0 || is_directory(path)) return {};
      return fail(Error::last_os());
    }
  }
  if (is_directory(path)) return {};
  return fail(Error::os(error));
}

// The mode given to mkdir is reduced by the process's umask, while chmod sets it exactly and also
// corrects a folder or file that was there before.
Result<void> change_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::last_os());
  return {};
}

// The private folder, made canonical.
Result<std::string> prepare_folder(const std::string& folder) {
  TRY(create_folders(folder, 0700));
  struct stat st;
  // lstat describes a link itself rather than its target, so a link to a folder fails the S_ISDIR
  // test. The test has to come before change_mode, since chmod follows links and would change the
  // target's mode.
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail("Usage analytics storage must be a real directory");
  TRY(change_mode(folder, 0700));
  return canonical_text(folder);
}

// The private database file, created empty when missing.
Result<void> prepare_file(const std::string& path) {
  struct stat st;
  // Only ENOENT means the file is missing. Any other failure, such as a denied permission, is
  // reported rather than answered by creating a file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::last_os());
    // Never a descriptor of its own: closing one would drop the locks of
    // this process's other connections.
    if (auto created = util::create_private_file_if_missing(path); !created) {
      return fail(std::move(created).error().context("could not create " + path));
    }
  } else if (!S_ISREG(st.st_mode)) {
    // Since lstat does not follow links, this refuses a symbolic link as well as a folder or a
    // pipe, before the chmod below could act on it.
    return fail("Usage analytics database must be a regular file");
  }
  return change_mode(path, 0600);
}

// ---- Binding and reading ----

Result<void> bind_optional_text(util::Statement& statement, int index, const std::optional<std::string>& value) {
  // Absent text is stored as NULL, not as an empty string, and optional_text turns it back into
  // none on reading.
  if (!value) return statement.bind_null(index);
  return statement.bind_text(index, *value);
}

Result<void> bind_optional_int(util::Statement& statement, int index, std::optional<std::int64_t> value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_int64(index, *value);
}

// The reverse of sql_to_token. A count above the signed 64-bit range would turn negative here, and
// sql_to_token would then refuse the row when it is read.
std::optional<std::int64_t> as_sql_token(std::optional<std::uint64_t> count) {
  if (!count) return std::nullopt;
  return static_cast<std::int64_t>(*count);  // normalisation keeps counts within range
}

// Parameters count from 1 but result columns from 0, so each field's number here is one above its
// column in read_event: input_tokens is parameter 13 and column 12. A new column needs matching
// changes in kColumns, kUpsert, here and in read_event.
Result<void> bind_event(util::Statement& statement, const UsageEvent& event) {
  TRY(statement.bind_text(1, event.id));
  TRY(statement.bind_text(2, event.project_path));
  TRY(bind_optional_text(statement, 3, event.chat_id));
  TRY(statement.bind_text(4, event.session_id));
  TRY(bind_optional_text(statement, 5, event.corvandel_session_id));
  TRY(bind_optional_text(statement, 6, event.run_id));
  TRY(statement.bind_text(7, event.provider));
  TRY(bind_optional_text(statement, 8, event.model));
  TRY(bind_optional_text(statement, 9, event.profile_id));
  TRY(statement.bind_int64(10, event.occurred_at_unix));
  TRY(statement.bind_text(11, event.source));
  TRY(statement.bind_text(12, event.parser_version));
  TRY(bind_optional_int(statement, 13, as_sql_token(event.input_tokens)));
  TRY(bind_optional_int(statement, 14, as_sql_token(event.output_tokens)));
  TRY(bind_optional_int(statement, 15, as_sql_token(event.cache_read_tokens)));
  TRY(bind_optional_int(statement, 16, as_sql_token(event.cache_write_tokens)));
  TRY(statement.bind_text(17, cost_kind_text(event.cost_kind)));
  TRY(bind_optional_int(statement, 18, event.cost_amount_micros));
  TRY(bind_optional_text(statement, 19, event.cost_currency));
  return bind_optional_text(statement, 20, event.cost_source);
}

std::optional<std::string> optional_text(const util::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text(column);
}

std::optional<std::int64_t> optional_int(const util::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

// Adds the column number to the error, counted from 0 as in read_event, so a negative input_tokens
// is reported for column 12.
Result<std::optional<std::uint64_t>> token_column(const util::Statement& row, int column) {
  auto count = sql_to_token(optional_int(row, column));
  if (!count) return fail(std::move(count).error().context("Conversion error in column " + std::to_string(column)));
  return count;
}

// ---- Listing ----

// The filter's parameters in clause order.
struct Clause {
  // Starts with " AND " and holds exactly one "?", so clauses can be joined in a row and the nth
  // clause takes parameter n.
  std::string sql;
  std::variant<std::string, std::int64_t> value;
};

// Looks at the filter's values alone, so a bad filter fails before the disk or the database is
// read.
Result<void> check_filter(const UsageFilter& filter) {
  if (filter.project_path && !filter.project_path->is_absolute()) return fail("Filter project path must be absolute");
  if (filter.provider) TRY(validate_text("provider filter", *filter.provider, 80));
  if (filter.model) TRY(validate_text("model filter", *filter.model, 512));
  // Equal bounds are refused too: the end is exclusive, so a range from 100 to 100 could match
  // nothing.
  if (filter.from_unix && filter.until_unix && *filter.from_unix >= *filter.until_unix) {
    return fail("Time range end must be after its start");
  }
  return {};
}

Result<std::vector<Clause>> filter_clauses(const UsageFilter& filter) {
  std::vector<Clause> clauses;
  if (filter.project_path) {
    // Rows are matched by exact text, so the filter's folder is brought to canonical form first,
    // as the project folders of written events are. This needs the folder on disk: the events of a
    // folder since removed cannot be listed by its path, and the call fails instead of returning
    // an empty list.
    auto canonical = canonical_text(filter.project_path->string());
    if (!canonical) return fail(std::move(canonical).error().context("Filter project path does not exist"));
    if (!is_directory(*canonical)) return fail("Filter project path must be a directory");
    clauses.push_back({" AND project_path=?", util::lossy_utf8(*canonical)});
  }
  if (filter.provider) clauses.push_back({" AND provider=?", *filter.provider});
  if (filter.model) clauses.push_back({" AND model=?", *filter.model});
  // The start is included and the end is not, so neighbouring ranges share no event: one at 200
  // falls in 200 to 300, not in 100 to 200.
  if (filter.from_unix) clauses.push_back({" AND occurred_at_unix>=?", *filter.from_unix});
  if (filter.until_unix) clauses.push_back({" AND occurred_at_unix<?", *filter.until_unix});
  return clauses;
}

Result<void> bind_clause(util::Statement& statement, int index, const Clause& clause) {
  if (const auto* text = std::get_if<std::string>(&clause.value)) return statement.bind_text(index, *text);
  return statement.bind_int64(index, std::get<std::int64_t>(clause.value));
}

// One row of the listing query (the twenty written columns in table order).
Result<UsageEvent> read_event(const util::Statement& row) {
  UsageEvent event;
  event.id = row.column_text(0);
  event.project_path = row.column_text(1);
  event.chat_id = optional_text(row, 2);
  event.session_id = row.column_text(3);
  event.corvandel_session_id = optional_text(row, 4);
  event.run_id = optional_text(row, 5);
  event.provider = row.column_text(6);
  event.model = optional_text(row, 7);
  event.profile_id = optional_text(row, 8);
  event.occurred_at_unix = row.column_int64(9);
  event.source = row.column_text(10);
  event.parser_version = row.column_text(11);
  event.input_tokens = TRY(token_column(row, 12));
  event.output_tokens = TRY(token_column(row, 13));
  event.cache_read_tokens = TRY(token_column(row, 14));
  event.cache_write_tokens = TRY(token_column(row, 15));
  const std::string kind = row.column_text(16);
  // One row with an unrecognised cost kind fails the whole listing, because list_events and newest
  // pass this error on instead of skipping the row.
  auto cost_kind = cost_kind_from_text(kind);
  if (!cost_kind) return fail("Conversion error in column 16: unknown cost kind \"" + kind + "\"");
  event.cost_kind = *cost_kind;
  event.cost_amount_micros = optional_int(row, 17);
  event.cost_currency = optional_text(row, 18);
  event.cost_source = optional_text(row, 19);
  return event;
}

}  // namespace

Result<UsageStore> UsageStore::open(const fs::path& path) {
  auto split = split_file_name(path.native());
  if (!split) return fail("Usage analytics database path must include a file name");
  const std::string folder = TRY(prepare_folder(split->parent));
  // Joined again from the canonical folder, so the checks, the creation of the file and SQLite all
  // use the same path.
  const std::string database = (fs::path(folder) / split->name).native();
  // A damaged file is set aside and a new one started.
  return util::open_setting_aside(database, [&]() -> Result<UsageStore> {
    // Part of the callback, so that a new file started in place of a damaged one is also created
    // private before SQLite opens it.
    TRY(prepare_file(database));
    util::SqliteOpenOptions options;
    // prepare_file has already made the file with mode 0600, so SQLite need not create one with
    // permissions of its own choosing.
    options.create = false;
    options.no_follow = true;
    auto db = TRY(util::Database::open(database, options));
    // Runs before the transaction begins, since SQLite cannot switch to WAL inside one and ignores
    // a change of foreign_keys there. These settings, apart from WAL, belong to the connection and
    // must be made at each open.
    TRY(db.exec(kPragmas));
    {
      // The schema, the totals tables, their triggers and their first fill are committed together.
      // If the tables could be kept without the fill, the next open would find usage_totals
      // present and skip filling it, and older events would be missing from the totals for good.
      auto transaction = TRY(util::Transaction::begin(db));
      TRY(db.exec(kSchema));
      TRY(keep_totals(db));
      TRY(transaction.commit());
    }
    // Counts the stores opened in this process, from 1. A reopened store starts its own writes at
    // 0 again, and this number keeps its versions distinct from those of the store before it.
    static std::atomic<std::uint64_t> opened{0};
    return UsageStore(std::move(db), ++opened);
  });
}

Result<bool> UsageStore::upsert_event(UsageEvent event) {
  const UsageEvent normalized = TRY(normalize_event(std::move(event)));
  // Counted before the write, so a failed write also changes the version. That costs a reader a
  // needless refresh, whereas counting afterwards could miss a change.
  ++writes_;
  auto transaction = TRY(util::Transaction::begin(db_));
  const bool inserted = TRY(write_normalized(normalized));
  TRY(transaction.commit());
  return inserted;
}

Result<std::vector<std::optional<bool>>> UsageStore::upsert_events(std::vector<UsageEvent>& events) {
  std::vector<bool> valid(events.size(), false);
  ProjectFolders folders;
  // All events are normalised before the transaction begins, so the write lock is not held while
  // project folders are being resolved.
  for (size_t i = 0; i < events.size(); ++i) valid[i] = normalize_in_place(events[i], folders).has_value();
  ++writes_;
  // Slots start as none, and a refused event's slot stays so. For a new event, a refused one and
  // one whose row exists, the result is true, none, false. When two events of a batch share source
  // and session id, the first may report true, the second reports false, and the second's values
  // remain.
  std::vector<std::optional<bool>> inserted(events.size());
  auto transaction = TRY(util::Transaction::begin(db_));
  for (size_t i = 0; i < events.size(); ++i) {
    if (valid[i]) inserted[i] = TRY(write_normalized(events[i]));
  }
  TRY(transaction.commit());
  return inserted;
}

// data_version moves only when another connection commits, so this store's own writes have to be
// counted separately in `writes_`. Compare versions for equality only; their size says nothing
// about how much changed.
Result<StoreVersion> UsageStore::version() {
  auto statement = TRY(db_.prepare("PRAGMA data_version"));
  TRY(statement.step());
  return StoreVersion{instance_, writes_, statement.column_int64(0)};
}

Result<bool> UsageStore::write_normalized(const UsageEvent& event) {
  util::Statement* insert = TRY(prepared(upsert_statement_, kUpsert));
  TRY(bind_event(*insert, event));
  // An upsert that updates leaves the last insert rowid as it was, and a
  // new row's rowid is above zero: that tells an insert from an update
  // without looking the row up first.
  sqlite3_set_last_insert_rowid(db_.handle(), 0);
  TRY(insert->run());
  // The totals triggers insert rows of their own even when the event is only updated, but SQLite
  // restores the last insert rowid when a trigger ends. The 0 set above therefore survives an
  // update.
  return db_.last_insert_rowid() != 0;
}

Result<util::Statement*> UsageStore::prepared(std::optional<util::Statement>& slot, std::string_view sql) {
  // Later calls reuse the statement and ignore `sql`, so a slot must be used with one SQL text
  // only. The slot is declared after `db_` in the class, so the statement is destroyed before its
  // connection.
  if (!slot) slot.emplace(TRY(db_.prepare(sql)));
  // A failed step leaves its error for reset to repeat; the statement is
  // ready again all the same.
  (void)slot->reset();
  // Reset keeps the bound values, so they are cleared separately and nothing from the previous
  // event can carry over.
  slot->clear_bindings();
  return &*slot;
}

Result<std::vector<UsageEvent>> UsageStore::list(const UsageFilter& filter) { return list_events(filter); }

Result<std::vector<UsageEvent>> UsageStore::list_events(const UsageFilter& filter) {
  TRY(check_filter(filter));
  const std::vector<Clause> clauses = TRY(filter_clauses(filter));
  // "WHERE 1=1" lets each condition start with " AND ", whichever come first. A filter with a
  // provider and a start time gives "WHERE 1=1 AND provider=? AND occurred_at_unix>=? AND
  // excluded=0".
  std::string sql = "SELECT " + std::string(kColumns) + " FROM usage_events WHERE 1=1";
  for (const Clause& clause : clauses) sql += clause.sql;
  if (!filter.include_excluded) sql += " AND excluded=0";
  // No two rows share source and session id, so events of the same second still come in a fixed
  // order.
  sql += " ORDER BY occurred_at_unix, source, session_id";
  auto statement = TRY(db_.prepare(sql));
  // Plain "?" marks are numbered from 1 in the order they appear, which is the order of `clauses`.
  for (size_t i = 0; i < clauses.size(); ++i) TRY(bind_clause(statement, static_cast<int>(i) + 1, clauses[i]));
  std::vector<UsageEvent> events;
  while (TRY(statement.step()) == util::StepResult::Row) events.push_back(TRY(read_event(statement)));
  return events;
}

Result<std::vector<UsageEvent>> UsageStore::newest(std::size_t limit) {
  auto statement = TRY(db_.prepare("SELECT " + std::string(kColumns) +
                                   " FROM usage_events WHERE excluded=0 "
                                   "ORDER BY occurred_at_unix DESC, source DESC, session_id DESC LIMIT ?1"));
  // SQLite takes a negative LIMIT as no limit, so a size above the signed range is capped rather
  // than cast to a negative number. A limit of 0 returns nothing.
  TRY(statement.bind_int64(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  std::vector<UsageEvent> events;
  while (TRY(statement.step()) == util::StepResult::Row) events.push_back(TRY(read_event(statement)));
  return events;
}

Result<std::uint64_t> UsageStore::delete_source_prefix(std::string_view prefix) {
  TRY(validate_text("source prefix", prefix, 256));
  ++writes_;
  std::vector<std::string> sources;
  {
    // The sources are read to the end and the statement is gone before the first deletion, so no
    // open query runs over rows being deleted.
    auto statement = TRY(db_.prepare("SELECT DISTINCT source FROM usage_events"));
    while (TRY(statement.step()) == util::StepResult::Row) sources.push_back(statement.column_text(0));
  }
  std::uint64_t deleted = 0;
  for (const std::string& source : sources) {
    // Compared here byte by byte, so "%" and "_" in the prefix are ordinary characters and case
    // matters, unlike in an SQL LIKE. With the prefix "native:", a source "native:a" is deleted
    // and "Native:a" stays.
    if (!source.starts_with(prefix)) continue;
    auto statement = TRY(db_.prepare("DELETE FROM usage_events WHERE source=?1"));
    TRY(statement.bind_text(1, source));
    TRY(statement.run());
    // SQLite's change count covers the rows this DELETE removed itself, not the totals rows its
    // trigger altered.
    deleted += static_cast<std::uint64_t>(db_.changes());
  }
  return deleted;
}
}  // namespace corvandel::usage_analytics
