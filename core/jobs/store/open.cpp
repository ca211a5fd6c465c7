#include "core/jobs/maintenance_store/maintenance_store.h"
#include "core/jobs/store/store.h"
#include "core/jobs/store/store_internal.h"

namespace corvandel::jobs::store {

Result<JobStore> JobStore::open(const std::filesystem::path& home) {
  util::Database db = TRY(automations::maintenance_store::open_private_connection(home / "maintenance-claims"));
  const std::int64_t import_time = jobs::now_ms();
  {
    // Rolled back on every failure below, so a failed opening leaves
    // neither tables nor imported jobs nor a version row behind.
    util::Transaction transaction = TRY(util::Transaction::begin(db));
    TRY(migrate(db, home, import_time));
    TRY(transaction.commit());
  }
  return JobStore(std::move(db), home);
}

}  // namespace corvandel::jobs::store
