// The job store's rules for what callers hand it: tenant ids, owners and
// actors, repositories, idempotency keys, job ids and evidence references.
// Internal to the store.
#pragma once

#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::jobs::store {

[[nodiscard]] Result<void> check_tenant_id(std::string_view tenant_id);
// Owners and actors: 1 to 128 visible ASCII bytes.
[[nodiscard]] Result<void> check_owner(std::string_view owner);
[[nodiscard]] Result<void> check_repository(std::string_view repository);
[[nodiscard]] Result<void> check_idempotency_key(std::string_view key);
// The evidence reference of a job: a relative path of plain names, so that
// it cannot lead out of the Corvandel home.
[[nodiscard]] Result<void> check_evidence_ref(std::string_view evidence_ref);

// "job-" and lower-case hexadecimal digits, 16 to 36 bytes in all.
bool is_well_formed_job_id(std::string_view job_id);

}  // namespace corvandel::jobs::store
