// The automation tables of the shared workflow store.
#pragma once

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::automations {

// Creates, when missing, the automation and run tables with their summary
// table, triggers and indexes, then the GitHub watch tables with the
// runtime row. Safe at every open of the store.
[[nodiscard]] Result<void> initialize(util::Database& db);

}  // namespace corvandel::automations
