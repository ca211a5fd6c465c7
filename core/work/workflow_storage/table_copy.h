// Internal to the workflow_storage module: finding and copying the tables
// of an older store.
#pragma once

#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflow_storage {

// Copies the older table's rows into the shared one: identical rows are
// skipped, a row that conflicts fails.
[[nodiscard]] Result<void> copy_table(util::Database& older, util::Database& shared, std::string_view table);

}  // namespace corvandel::workflow_storage
