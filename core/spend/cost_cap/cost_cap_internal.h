// Internal to the cost_cap module (and its tests): where the caps are
// stored, recording a pause with a given probe, and continuing a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/util/error.h"
#include "core/spend/cost_cap/cost_cap.h"

namespace corvandel::cost_cap {

// cost_cap.json in the Corvandel home.
std::filesystem::path cap_config_path();

// Remembers a pause when the probe knows the process's owner and command.
[[nodiscard]] Result<void> record_pause_with(const std::filesystem::path& base, std::string_view session_id,
                                             std::uint32_t pid,
                                             const std::function<ProcessProbe(std::uint32_t)>& probe);

// Signals to one process. An id that cannot name a single process (0, one
// that is negative as a pid_t, above pid_max) fails with "No such process"
// and is never handed to kill(2), where it would reach a group or everyone.
[[nodiscard]] Result<void> send_sigcont(std::uint32_t pid);

}  // namespace corvandel::cost_cap
