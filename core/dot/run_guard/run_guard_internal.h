// Internal to the run_guard module: the check both the test record and the
// later checks make of artifacts git no longer reports.
#pragma once

#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/run_guard/run_guard.h"

namespace corvandel::dot::run_guard {

// A snapshot and the status output it was read from, which also gives the
// revision token of what it saw.
struct Reading {
  Snapshot snapshot;
  std::string porcelain;
};
[[nodiscard]] Result<Reading> read_worktree(const source_control::Repository& repository);

// An artifact git no longer reports must be gone from the worktree, not
// merely ignored or hidden; one that cannot be looked at is refused too.
[[nodiscard]] Result<void> check_vanished(const std::vector<Artifact>& artifacts, const Snapshot& fresh,
                                          const ExistsAt& exists);

}  // namespace corvandel::dot::run_guard
