// Internal: the row mappings and statements that the definition operations
// and the run queue share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/automation/automations/records.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::automations::store_internal {

// Every automation query selects "id,workspace,version,config,enabled,
// next_run_at,deleted" in this order.
inline constexpr const char* kLiveAutomation =
    "SELECT id,workspace,version,config,enabled,next_run_at,deleted FROM automations "
    "WHERE workspace=?1 AND id=?2 AND deleted=0";
inline constexpr const char* kAutomationList =
    "SELECT id,workspace,version,config,enabled,next_run_at,deleted FROM automations "
    "WHERE workspace=?1 AND deleted=0 ORDER BY rowid DESC";

inline constexpr const char* kRunById = "SELECT record FROM automation_runs WHERE id=?1";
inline constexpr const char* kProjectRun = "SELECT record FROM automation_runs WHERE workspace=?1 AND id=?2";

// The database layer's words for a query without a row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// A run record from column 0.
[[nodiscard]] Result<AutomationRun> run_row(const util::Statement& row);

// The run of `sql` (one record column; parameters bound as given), or the
// error `missing` when there is none.
[[nodiscard]] Result<AutomationRun> load_run(util::Database& db, const char* sql, std::string_view missing,
                                             std::string_view first, std::optional<std::string_view> second = {});

// Interval length in milliseconds.
std::int64_t interval_ms(const AutomationConfig& config);
// The first due time of a newly scheduled definition: for an interval the
// first slot of the grid `firstRunAt` + k·interval strictly after now (the
// anchor itself while it is not past); for a GitHub watch the later of now
// and the anchor.
std::int64_t next_run_at(const AutomationConfig& config, std::int64_t now);

// Rewrites a run's status and record; the update trigger refreshes its
// summary.
[[nodiscard]] Result<void> write_run(util::Database& db, const AutomationRun& run);

// The cancellation of one run, inside the caller's transaction: a queued
// run ends "cancelled" at once, a running one is marked for its worker to
// stop, and a finished one stays as it is.
[[nodiscard]] Result<void> request_cancel(util::Database& db, AutomationRun& run, std::int64_t now);

// Ends an active run "interrupted" with kInterruptedMessage and pauses its
// automation for review, inside the caller's transaction; `finished_at` is
// the caller's.
[[nodiscard]] Result<void> interrupt_run(util::Database& db, AutomationRun& run);

}  // namespace corvandel::automations::store_internal
