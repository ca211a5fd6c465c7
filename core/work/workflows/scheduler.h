// The single-row table naming the background scheduler that owns queued
// work across processes.
#pragma once

#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflows::scheduler {

inline constexpr std::string_view kOwnerChanged =
    "The background scheduler stopped or its owner changed; refresh before queuing work";

// Creates `workflow_scheduler` when missing.
[[nodiscard]] Result<void> initialize(util::Database& db);

// Succeeds only when the row names exactly this (non-empty) owner; usually
// called inside the caller's open transaction.
[[nodiscard]] Result<void> require_owner(util::Database& db, std::string_view owner);

}  // namespace corvandel::workflows::scheduler
