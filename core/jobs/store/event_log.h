// A job's append-only event log and the cleaning of free text before the
// store keeps it. Every caller runs append_event inside its own
// BEGIN IMMEDIATE transaction, which is what keeps sequence numbers unique.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/jobs/model/model.h"

namespace corvandel::util {
class Database;
}

namespace corvandel::jobs::store {

// Longest detail kept, in characters (Unicode scalar values).
inline constexpr std::size_t kDetailLimit = 2000;

// Secrets replaced by their placeholders, then anything past 2000
// characters cut off and "…" appended.
std::string clean_detail(std::string_view text);

// Adds the job's next event (sequence numbers start at 1 per job); the
// detail is cleaned first.
[[nodiscard]] Result<void> append_event(util::Database& db, std::string_view job_id, std::int64_t now,
                                        model::JobEventKind kind, std::optional<state::JobState> from,
                                        std::optional<state::JobState> to, std::string_view actor,
                                        std::string_view detail);

}  // namespace corvandel::jobs::store
