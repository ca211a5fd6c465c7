// How the maintenance tools show jobs to agents: the short row of lists and
// of the repository status, the full view of one job, and the pieces both
// are made of (pull request, attempt, handoff, event, check). Every listed
// key is always present (null when the record has no value) and objects
// come out with their keys in ascending byte order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/jobs/model/model.h"
#include "core/jobs/model/query_records.h"

namespace corvandel::mcp_server::maint_tools::view {

// How long an agent should wait before reading a moving job again.
inline constexpr std::int64_t kPollAfterMs = 15000;

// The job row; `correlation_id` goes into its error object.
nlohmann::json row(const jobs::model::Job& job, const std::optional<std::string>& correlation_id);
// What the full view reads from the store beside the job's row.
struct JobRows {
  std::vector<jobs::model::JobAttempt> attempts;
  // The stored pull request, looked up only when the job had none.
  std::optional<jobs::model::PrRecord> pr;
};
// Fails only when the store cannot be read.
ToolResult<JobRows> read_rows(jobs::store::JobStore& store, const jobs::model::Job& job);
// The row plus attempts, handoffs, checks and the job's branch facts, with
// the evidence file inspected and the stored pull request consulted when
// the job had none. `job` is one the store gave, `rows` read for it.
nlohmann::json full(const jobs::store::JobStore& store, const jobs::model::Job& job, const JobRows& rows,
                    const std::optional<std::string>& correlation_id);
// The same, its rows read first. Fails only when the store cannot be read.
ToolResult<nlohmann::json> full(jobs::store::JobStore& store, const jobs::model::Job& job,
                                const std::optional<std::string>& correlation_id);
// {"url", "number"}, the number read from the path after "/pull/"; null
// without a URL.
nlohmann::json pr(const std::optional<std::string>& url);
nlohmann::json attempt(const jobs::model::JobAttempt& attempt);
nlohmann::json event(const jobs::model::JobEvent& event);
// The outcome's passed checks, then its failed ones.
nlohmann::json outcome_checks(const jobs::model::JobOutcome& outcome);
// One handoff per provider change between neighbouring records of the same
// attempt, in store order.
nlohmann::json handoffs(const std::vector<jobs::model::JobAttempt>& attempts);

}  // namespace corvandel::mcp_server::maint_tools::view
