// The job store's tables. The sidecar's maintenance runs write some of them
// on the same database, so every definition here binds both programs: change
// none without changing the other side.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/util/sqlite_params.h"
#include "core/jobs/store/store.h"
#include "core/jobs/store/store_internal.h"

namespace corvandel::jobs::store {
namespace {

// The key with its CHECK allows one row at most, and a missing row means the store is new. This
// table stands apart from kSchema because the version must be readable before migrate chooses what
// to do.
constexpr std::string_view kMetaTable =
    "CREATE TABLE IF NOT EXISTS job_store_meta ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "schema_version INTEGER NOT NULL)";

// Every statement has IF NOT EXISTS, so the script can run again on a filled store, but it never
// alters a table that is already there: a column added here also needs an entry in
// add_missing_columns. The partial unique index lets a tenant use a natural key once, while jobs
// without a key are unlimited. The trigger blocks updates of events, not deletes, so the cascade
// from jobs can still remove them. job_prs has no reference to jobs, so its rows outlive a deleted
// job.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY CHECK (length(job_id) BETWEEN 16 AND 36),
  tenant_id TEXT NOT NULL DEFAULT 'local',
  owner TEXT NOT NULL CHECK (length(owner) BETWEEN 1 AND 128),
  repository_id INTEGER NOT NULL CHECK (repository_id >= 0),
  repository TEXT NOT NULL,
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  natural_key TEXT,
  issue_revision_digest TEXT,
  policy_revision TEXT,
  state TEXT NOT NULL,
  current_provider TEXT,
  branch TEXT,
  base_sha TEXT,
  head_sha TEXT,
  evidence_ref TEXT,
  evidence_sha256 TEXT,
  pr_url TEXT,
  failure_category TEXT,
  failure_detail TEXT,
  attempt_number INTEGER NOT NULL DEFAULT 0 CHECK (attempt_number >= 0),
  handoff_count INTEGER NOT NULL DEFAULT 0 CHECK (handoff_count >= 0),
  cancel_requested_at_ms INTEGER,
  cancel_requested_by TEXT,
  lease_owner TEXT,
  lease_expires_at_ms INTEGER,
  deadline_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  outcome_json TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS jobs_natural_key ON jobs (tenant_id, natural_key)
  WHERE natural_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_tenant_created ON jobs (tenant_id, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_issue ON jobs (tenant_id, repository, issue_number);
CREATE TABLE IF NOT EXISTS job_idempotency (
  tenant_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL CHECK (length(idempotency_key) BETWEEN 1 AND 200),
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS job_events (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq > 0),
  at_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, seq)
);
CREATE TRIGGER IF NOT EXISTS job_events_append_only BEFORE UPDATE ON job_events
BEGIN
  SELECT RAISE(ABORT, 'job events are append-only');
END;
CREATE TABLE IF NOT EXISTS job_attempts (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  turn INTEGER NOT NULL CHECK (turn > 0),
  provider TEXT NOT NULL,
  cli_version TEXT,
  session_ref TEXT,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  outcome TEXT NOT NULL,
  failure_category TEXT,
  detail TEXT NOT NULL DEFAULT '',
  provider_outcome TEXT,
  resets_at_ms INTEGER,
  PRIMARY KEY (job_id, attempt_number, turn)
);
CREATE TABLE IF NOT EXISTS job_provider_orders (
  job_id TEXT PRIMARY KEY REFERENCES jobs (job_id) ON DELETE CASCADE,
  providers TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS job_prs (
  repository_id INTEGER NOT NULL,
  branch TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  url TEXT NOT NULL,
  head_sha TEXT NOT NULL,
  first_job_id TEXT NOT NULL,
  last_job_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (repository_id, branch)
);
)sql";

// An empty optional means the table has no version row, which migrate takes as a new store; a
// failed query stays an error and is not mistaken for one.
Result<std::optional<std::int64_t>> stored_version(util::Database& db) {
  auto stmt = TRY(db.prepare("SELECT schema_version FROM job_store_meta WHERE id=1"));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(util::integer_column(stmt, 0)));
}

Result<std::vector<std::string>> attempt_columns(util::Database& db) {
  auto stmt = TRY(db.prepare("SELECT name FROM pragma_table_info('job_attempts')"));
  std::vector<std::string> names;
  while (TRY(stmt.step()) == util::StepResult::Row) names.push_back(TRY(util::text_column(stmt, 0)));
  return names;
}

}  // namespace

// Chooses by the stored version: none builds a new store, 2 tops up the current one, 3 or more
// asks for an upgrade, and 1 or less is refused as unsupported. It runs several statements without
// a transaction of its own and relies on the caller's to undo them together when a later step
// fails.
Result<void> migrate(util::Database& db, const std::filesystem::path& home, std::int64_t now) {
  TRY(db.exec(kMetaTable));
  const std::optional<std::int64_t> version = TRY(stored_version(db));
  if (!version) {
    // The tables must exist before the import, which stores claims as jobs.
    TRY(db.exec(kSchema));
    TRY(import_v1_claims(db, home, now));
    // Written last, since this row is what marks the store as set up: the next opening finds it
    // and does not import the claims again.
    return util::execute(db, "INSERT INTO job_store_meta (id, schema_version) VALUES (1, ?1)", kSchemaVersion);
  }
  if (*version == kSchemaVersion) {
    // Creates tables, indexes or the trigger that a store of this same version may still lack;
    // columns missing from an existing table are left to the next call.
    TRY(db.exec(kSchema));
    return add_missing_columns(db);
  }
  if (*version > kSchemaVersion) {
    return fail("This job store was written by a newer Corvandel (store schema " + std::to_string(*version) +
                "); upgrade corvandel");
  }
  return fail("Unsupported job store schema " + std::to_string(*version));
}

// Can run at every opening, because columns already present are skipped. The additions do not
// change the schema version, so a store with version 2 may arrive here with or without them.
Result<void> add_missing_columns(util::Database& db) {
  const std::vector<std::string> present = TRY(attempt_columns(db));
  // Both columns are nullable and have no default, so existing attempts read NULL in them. ALTER
  // TABLE appends at the end: a table that lacked both gets resets_at_ms before provider_outcome,
  // the reverse of a new table, so queries must name these columns and not rely on their position.
  static constexpr std::pair<std::string_view, std::string_view> kAdded[] = {
      {"resets_at_ms", "INTEGER"},
      {"provider_outcome", "TEXT"},
  };
  for (const auto& [name, type] : kAdded) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    // SQLite cannot bind identifiers or types as parameters, so the statement is joined from the
    // constants above.
    TRY(db.exec("ALTER TABLE job_attempts ADD COLUMN " + std::string(name) + " " + std::string(type)));
  }
  return {};
}

}  // namespace corvandel::jobs::store
