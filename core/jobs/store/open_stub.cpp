// TEMPORARY until the store's opening lands.
#include "core/jobs/maintenance_store/maintenance_store.h"
#include "core/jobs/store/store_internal.h"
#include "core/jobs/store/store.h"
#include "core/work/workflows/rows.h"

namespace corvandel::jobs::store {

namespace rows = workflows::rows;

// Opens the connection and creates the job tables where they are missing. Every statement says IF
// NOT EXISTS, so opening again keeps the data, but a table that already exists is not altered when
// a definition below changes.
Result<JobStore> JobStore::open(const std::filesystem::path& home) {
  // The job tables share one database with the maintenance claims. Retry and recovery depend on
  // that: they close claim attempts and rewrite the job in a single transaction.
  auto db = TRY(automations::maintenance_store::open_private_connection(home / "maintenance-claims"));
  // Other code leans on several of these definitions. open_job_for_issue names the index
  // jobs_tenant_issue, and insert_idempotency needs the primary key on tenant and key to ignore
  // repeats. The index on natural_key is unique per tenant but skips NULL, so jobs without a key
  // do not collide. job_prs is keyed by repository and branch alone, so a branch has one record
  // across all tenants. SQLite acts on ON DELETE CASCADE only while foreign keys are enabled on
  // the connection.
  TRY(db.exec(R"(
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY CHECK (length(job_id) BETWEEN 16 AND 36),
  tenant_id TEXT NOT NULL DEFAULT 'local',
  owner TEXT NOT NULL CHECK (length(owner) BETWEEN 1 AND 128),
  repository_id INTEGER NOT NULL CHECK (repository_id >= 0),
  repository TEXT NOT NULL,
  issue_number INTEGER NOT NULL CHECK (issue_number > 0),
  natural_key TEXT, issue_revision_digest TEXT, policy_revision TEXT,
  state TEXT NOT NULL,
  current_provider TEXT, branch TEXT, base_sha TEXT, head_sha TEXT, evidence_ref TEXT, evidence_sha256 TEXT,
  pr_url TEXT, failure_category TEXT, failure_detail TEXT,
  attempt_number INTEGER NOT NULL DEFAULT 0 CHECK (attempt_number >= 0),
  handoff_count INTEGER NOT NULL DEFAULT 0 CHECK (handoff_count >= 0),
  cancel_requested_at_ms INTEGER, cancel_requested_by TEXT, lease_owner TEXT, lease_expires_at_ms INTEGER,
  deadline_ms INTEGER, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, outcome_json TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS jobs_natural_key ON jobs (tenant_id, natural_key) WHERE natural_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_tenant_created ON jobs (tenant_id, created_at_ms DESC, job_id DESC);
CREATE INDEX IF NOT EXISTS jobs_tenant_issue ON jobs (tenant_id, repository, issue_number);
CREATE TABLE IF NOT EXISTS job_idempotency (
  tenant_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL CHECK (length(idempotency_key) BETWEEN 1 AND 200),
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, idempotency_key));
CREATE TABLE IF NOT EXISTS job_events (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq > 0), at_ms INTEGER NOT NULL, kind TEXT NOT NULL,
  from_state TEXT, to_state TEXT, actor TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, seq));
CREATE TABLE IF NOT EXISTS job_attempts (
  job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE CASCADE,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0), turn INTEGER NOT NULL CHECK (turn > 0),
  provider TEXT NOT NULL, cli_version TEXT, session_ref TEXT, started_at_ms INTEGER NOT NULL, finished_at_ms INTEGER,
  outcome TEXT NOT NULL, failure_category TEXT, detail TEXT NOT NULL DEFAULT '', provider_outcome TEXT,
  resets_at_ms INTEGER, PRIMARY KEY (job_id, attempt_number, turn));
CREATE TABLE IF NOT EXISTS job_prs (
  repository_id INTEGER NOT NULL, branch TEXT NOT NULL, tenant_id TEXT NOT NULL, url TEXT NOT NULL,
  head_sha TEXT NOT NULL, first_job_id TEXT NOT NULL, last_job_id TEXT NOT NULL, created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL, PRIMARY KEY (repository_id, branch));
)"));
  return JobStore(std::move(db), home);
}

}  // namespace corvandel::jobs::store
