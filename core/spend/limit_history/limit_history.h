// The limits that agents' output revealed, remembered per base folder in
// `.corvandel/limit-history.json` so that the desktop can tell which agents
// are still blocked and when they are expected to be free again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"

namespace corvandel::limit_history {

// The newest records kept.
inline constexpr std::size_t kMaxRecords = 500;
// How long a limit without a reported reset time counts as in force.
inline constexpr std::uint64_t kAssumedLimitSecs = 3600;

struct LimitRecord {
  std::string session_id;
  limits::LimitEvent event;

  bool operator==(const LimitRecord&) const = default;
};

// {"session_id","event"}.
void to_json(nlohmann::ordered_json& out, const LimitRecord& record);

// `base`/.corvandel/limit-history.json
std::filesystem::path history_path(const std::filesystem::path& base);

// Appends a record and replaces the file (0600) through a private
// temporary sibling, holding an exclusive lock on the sibling
// `limit-history.json.lock` throughout, so that writers in any process
// lose no records. A history that cannot be read or parsed fails the call
// and stays untouched.
[[nodiscard]] Result<void> record(const std::filesystem::path& base, std::string_view session_id,
                                  const limits::LimitEvent& event);
// Every record in file order; a missing or blank file holds none.
[[nodiscard]] Result<std::vector<LimitRecord>> read_all(const std::filesystem::path& base);
// Each agent's newest record, when it is still in force at `now`; in agent
// order.
[[nodiscard]] Result<std::vector<LimitRecord>> active_limits(const std::filesystem::path& base, std::uint64_t now);

// When the limit is expected to lift: the reported reset time, else an hour
// after it was seen.
std::uint64_t expected_reset(const limits::LimitEvent& event);

}  // namespace corvandel::limit_history
