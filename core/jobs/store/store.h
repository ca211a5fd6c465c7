// The job store: maintenance jobs in the private database it shares with
// the first-version claims store (`maintenance-claims.sqlite3` in the
// folder `maintenance-claims` of the Corvandel home) and with the sidecar's
// maintenance runs, which is why its tables are fixed column for column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"
#include "core/jobs/model/query_records.h"
#include "core/jobs/state/state.h"
#include "core/jobs/store/store_error.h"

namespace corvandel::jobs::store {

// The current schema version of the job store's own tables.
inline constexpr std::int64_t kSchemaVersion = 2;

// Proof that the calling process holds a job; the expiry lives only in the
// job row.
struct Lease {
  std::string tenant_id;
  std::string job_id;
  std::string owner;
};

// What `advance` changes together with the state. Every field left empty
// leaves the job's value as it was.
struct JobChange {
  // Given: the inner value replaces the provider (nullopt clears it).
  std::optional<std::optional<std::string>> current_provider;
  std::optional<model::JobFailure> failure;
  // The transition event's text; not stored on the job.
  std::string detail;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  // Taken with the evidence digest, which it clears when that is absent.
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  std::optional<std::int64_t> deadline_ms;
  std::optional<model::JobOutcome> outcome;
  bool count_attempt = false;
  bool count_handoff = false;
};

struct CreatedJob {
  model::Job job;
  // True when this call inserted the job.
  bool created = false;
};

class JobStore {
 public:
  // Opens (creating when missing) the database under `home`, creates or
  // checks the job store's tables and, for a new store, imports every
  // first-version claim as a job, all in one write transaction: a failed
  // opening leaves no job-store table, job or version row behind.
  [[nodiscard]] static Result<JobStore> open(const std::filesystem::path& home);

  // Creation, leases and state changes. `now` is always the caller's.
  [[nodiscard]] Result<CreatedJob> create_or_get(const model::NewJob& request, std::int64_t now);
  [[nodiscard]] Result<Lease> acquire_lease(const std::string& tenant_id, const std::string& job_id,
                                            const std::string& owner, std::int64_t ttl_ms, std::int64_t now);
  [[nodiscard]] Result<void> release_lease(const Lease& lease);
  [[nodiscard]] Result<model::Job> advance(const Lease& lease, state::JobState to, const JobChange& change,
                                           std::int64_t now);

  // Changes made for a person or for the system.
  [[nodiscard]] Result<model::Job> retry(const std::string& tenant_id, const std::string& job_id,
                                         const std::string& actor, std::uint32_t limit, std::int64_t now);
  [[nodiscard]] Result<model::Job> request_cancel(const std::string& tenant_id, const std::string& job_id,
                                                  const std::string& actor, std::int64_t now);
  // Frees every lease that ran out or has no expiry; an open job so freed
  // becomes blocked. Gives the ids of the blocked jobs. All or nothing.
  [[nodiscard]] Result<std::vector<std::string>> recover(std::int64_t now);

  // Queries, without a transaction.
  [[nodiscard]] Result<std::optional<model::Job>> get(const std::string& tenant_id, const std::string& job_id);
  [[nodiscard]] Result<std::optional<model::PrRecord>> pr(const std::string& tenant_id, const std::string& job_id);
  [[nodiscard]] Result<std::vector<model::JobEvent>> events(const std::string& tenant_id, const std::string& job_id,
                                                            std::uint64_t after_seq, std::uint64_t limit);
  [[nodiscard]] Result<std::vector<model::JobAttempt>> attempts(const std::string& tenant_id,
                                                                const std::string& job_id);
  // The same for a job this store gave, which is not read again.
  [[nodiscard]] Result<std::vector<model::JobAttempt>> attempts(const model::Job& job);
  [[nodiscard]] Result<model::JobPage> list(const std::string& tenant_id, const std::optional<std::string>& repository,
                                            std::optional<std::uint64_t> issue_number,
                                            std::optional<state::JobState> state,
                                            const std::optional<std::string>& cursor, std::uint32_t limit);

  util::Database& db() { return db_; }
  // The home the store was opened with.
  const std::filesystem::path& home() const { return home_; }

 private:
  JobStore(util::Database db, std::filesystem::path home) : db_(std::move(db)), home_(std::move(home)) {}

  util::Database db_;
  std::filesystem::path home_;
};

}  // namespace corvandel::jobs::store
