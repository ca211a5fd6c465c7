// Internal to the plan module and its tests.
#pragma once

#include <functional>

#include "core/base/obs/log.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::plan {

using LogEvent = std::function<void(const obs::log::Event&)>;

// make, with the rejection's log event handed to `log` instead of the
// process-wide logger.
[[nodiscard]] Result<Plan> make_logged(const PlanContext& context, const Ask& ask, const LogEvent& log);

}  // namespace corvandel::dot::plan
