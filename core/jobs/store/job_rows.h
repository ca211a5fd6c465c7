// Reading and writing whole job rows, and the look-ups that creation and
// leases share. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"
#include "core/jobs/state/state.h"
#include "core/jobs/store/store.h"

namespace corvandel::jobs::store {

[[nodiscard]] Result<std::optional<model::Job>> read_job(util::Database& db, std::string_view tenant_id,
                                                         std::string_view job_id);
// The job, or NotFound.
[[nodiscard]] Result<model::Job> read_existing_job(util::Database& db, std::string_view tenant_id,
                                                   std::string_view job_id);
// Rewrites every changeable column; `updated_at_ms` never moves back.
[[nodiscard]] Result<void> write_job(util::Database& db, const model::Job& job, std::int64_t now);
// The lease's job, or NotFound, or LeaseLost when another owner (or none)
// holds it now.
[[nodiscard]] Result<model::Job> read_leased(util::Database& db, const Lease& lease);

[[nodiscard]] Result<void> insert_idempotency(util::Database& db, std::string_view tenant_id, std::string_view key,
                                              std::string_view job_id, std::int64_t now);
// The newest job of the issue that is still open, if any.
[[nodiscard]] Result<std::optional<std::string>> open_job_for_issue(util::Database& db, std::string_view tenant_id,
                                                                    std::string_view repository,
                                                                    std::uint64_t issue_number);

// The pull request recorded for a repository branch; a record of another
// tenant is never shown.
[[nodiscard]] Result<std::optional<model::PrRecord>> read_pr(util::Database& db, std::string_view tenant_id,
                                                             std::uint64_t repository_id, std::string_view branch);
// The owning tenant with the record.
[[nodiscard]] Result<std::optional<std::pair<std::string, model::PrRecord>>> read_pr_any_tenant(
    util::Database& db, std::uint64_t repository_id, std::string_view branch);

// InvalidTransition, carrying the pair the rule refused, unless `to` may
// follow `from`.
[[nodiscard]] Result<void> check_transition(state::JobState from, state::JobState to);

// Waiting for a provider or finished: such a job holds no lease.
bool is_parked_or_finished(state::JobState state);
bool is_open(state::JobState state);
// Open and taken by a run: neither queued nor admitted.
bool is_active(state::JobState state);

}  // namespace corvandel::jobs::store
