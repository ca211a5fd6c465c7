// Between the hours store and the snapshot's assembly.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "core/workspace/machine/usage.h"

namespace corvandel::machine::usage {

// Seconds per (project root, agent).
using PairTotals = std::map<std::pair<std::string, std::string>, Totals>;

// The snapshot of these totals with the built-in plan's values.
[[nodiscard]] Result<UsageSnapshot> snapshot_of(const PairTotals& pairs);

}  // namespace corvandel::machine::usage
