// Internal to the run launcher (and its tests): the probe with its time
// limit, and the reason a failed run's log gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvandel::mcp_server::maint_tools::runner {

inline constexpr std::chrono::seconds kProbeTimeLimit{10};
inline constexpr std::size_t kProbeByteLimit = 64 * 1024;
// The end of a run's log that its failure reason is taken from.
inline constexpr std::uintmax_t kTailBytes = 4096;

// pins_providers for one program, with the probe bounded by `limit`.
bool pins_providers_within(const std::filesystem::path& program, std::chrono::nanoseconds limit);

// The last line of the log's end that is not blank, as it stands, or
// "no output". The end starts at the first character boundary of its last
// kTailBytes bytes; invalid bytes are replaced.
std::string last_log_line(const std::filesystem::path& log);

}  // namespace corvandel::mcp_server::maint_tools::runner
