// The PATH of the user's login shell, merged with the inherited one, so that
// this process and every child it starts find the tools the user installed
// as the user's own terminal would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvandel::diagnostics {

// Runs the login shell with only the base environment for at most `limit`;
// none when it cannot start, runs too long or prints no marked PATH. A shell
// still running at the limit is stopped with its process group.
std::optional<std::string> login_shell_path(std::chrono::nanoseconds limit);

// The login shell's entries first, then the current ones; empty entries and
// later repeats (byte for byte) dropped; joined with ":".
std::string merged_path(const std::optional<std::string>& login_path, std::string_view current_path);

}  // namespace corvandel::diagnostics
