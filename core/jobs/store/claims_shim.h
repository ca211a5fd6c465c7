// TEMPORARY until the first-version claims store lands.
#pragma once
#include <cstdint>
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"
namespace corvandel::jobs::store {
[[nodiscard]] Result<std::uint64_t> fail_uncertain_claim_attempts(util::Database& db, const model::NaturalKey& key);
}
