// Internal to the background scheduler: its socket calls with the socket
// folder given, so that tests check the folder's rules on a folder of their
// own rather than the fixed shared one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/automation/background/background.h"

namespace corvandel::automations::background {

inline constexpr std::string_view kPrivateFolder = "Scheduler socket directory must be private and owned by this user";
inline constexpr std::string_view kUnsafeEndpoint = "Refusing to replace an unsafe scheduler endpoint";
inline constexpr std::string_view kNotPrivateSocket = "Scheduler control endpoint is not a private socket";

// Blocking, with 500 ms read and write time-outs.
[[nodiscard]] Result<void> set_io_timeouts(int fd);
// One framed line, newline included.
[[nodiscard]] Result<std::string> read_line(int fd);
[[nodiscard]] Result<Request> parse_request(std::string_view line);
[[nodiscard]] Result<Reply> parse_reply(std::string_view line);

[[nodiscard]] Result<std::filesystem::path> socket_path_in(const std::filesystem::path& folder,
                                                           const std::filesystem::path& store_directory);
[[nodiscard]] Result<SchedulerStatus> request_at(const std::filesystem::path& socket,
                                                 std::optional<std::string_view> owner);
[[nodiscard]] Result<void> run_control_in(const std::filesystem::path& store_directory,
                                          const std::filesystem::path& socket_folder);

}  // namespace corvandel::automations::background
