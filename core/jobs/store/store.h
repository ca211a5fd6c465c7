// The job store: maintenance jobs in the private database it shares with
// the first-version claims store (`maintenance-claims.sqlite3` in the
// folder `maintenance-claims` of the Corvandel home) and with the sidecar's
// maintenance runs, which is why its tables are fixed column for column.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"
#include "core/jobs/store/store_error.h"

namespace corvandel::jobs::store {

// The current schema version of the job store's own tables.
inline constexpr std::int64_t kSchemaVersion = 2;

class JobStore {
 public:
  // Opens (creating when missing) the database under `home`, creates or
  // checks the job store's tables and, for a new store, imports every
  // first-version claim as a job, all in one write transaction: a failed
  // opening leaves no job-store table, job or version row behind.
  [[nodiscard]] static Result<JobStore> open(const std::filesystem::path& home);

  util::Database& db() { return db_; }
  // The home the store was opened with.
  const std::filesystem::path& home() const { return home_; }

 private:
  JobStore(util::Database db, std::filesystem::path home) : db_(std::move(db)), home_(std::move(home)) {}

  util::Database db_;
  std::filesystem::path home_;
};

}  // namespace corvandel::jobs::store
