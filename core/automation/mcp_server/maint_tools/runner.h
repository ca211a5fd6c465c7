// Starting a maintenance job's run: `corvandel maint run` as a detached
// process in a session of its own, writing to a private log, watched by a
// "maint-run-reaper" thread that fails a job the run never touched, so that
// no job stays queued behind a run that died. Also whether the run program
// takes a provider order at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools::runner {

struct RunRequest {
  std::string repository, label, job_id, tenant;
  std::uint64_t issue = 0;
  // Absent when none was asked for; an empty list is still a request.
  std::optional<std::vector<std::string>> provider_order;
};

// {"started": bool, "detail": text}. Never fails as a call: a run that
// could not start is reported here and recorded on a still-queued job.
nlohmann::json start(const EngineConfig& config, const RunRequest& request);

// Whether the run program lists `--provider-order` in the help of
// `maint run`. One probe per program path per process; a probe that runs
// out of time answers false and is asked again next time.
bool pins_providers(const EngineConfig& config);

// Fails a queued, unleased job with an internal failure carrying
// `message`; with `only_if_untouched`, only when the job has not changed
// since `started_at_ms`. Creates nothing and swallows every failure.
void mark_failed(const std::filesystem::path& home, const std::string& tenant, const std::string& job_id,
                 bool only_if_untouched, std::int64_t started_at_ms, const std::string& message);

// mark_failed for a run that never started, under the configured home.
void fail_unstarted(const EngineConfig& config, const RunRequest& request, const std::string& message);

// Waits until every reaper thread this process started has ended, that
// is until each run it watches has exited and been dealt with.
void wait_for_reapers();

}  // namespace corvandel::mcp_server::maint_tools::runner
