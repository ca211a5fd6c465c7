// Internal to the run_guard module: the check both the test record and the
// later checks make of artifacts git no longer reports.
#pragma once

#include <vector>

#include "core/base/util/error.h"
#include "core/dot/run_guard/run_guard.h"

namespace corvandel::dot::run_guard {

// An artifact git no longer reports must be gone from the worktree, not
// merely ignored or hidden; one that cannot be looked at is refused too.
[[nodiscard]] Result<void> check_vanished(const std::vector<Artifact>& artifacts, const Snapshot& fresh,
                                          const ExistsAt& exists);

}  // namespace corvandel::dot::run_guard
