// The PATH of the user's login shell, merged with the inherited one, so that
// this process and every child it starts find the tools the user installed
// as the user's own terminal would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::diagnostics {

inline constexpr std::string_view kPathStartMarker = "__CV_PATH_START__";
inline constexpr std::string_view kPathEndMarker = "__CV_PATH_END__";

// The three words that ask the login shell ($SHELL, else "/bin/zsh") for its
// PATH between the markers.
std::vector<std::string> login_shell_command();

// Runs the login shell with only the base environment for at most `limit`;
// none when it cannot start, runs too long or prints no marked PATH. A shell
// still running at the limit is stopped with its process group.
std::optional<std::string> login_shell_path(std::chrono::nanoseconds limit);

// The trimmed text between the first start marker and the end marker after
// it; none without both markers or for an empty value.
std::optional<std::string> parse_marked_path(std::string_view output);

// The login shell's entries first, then the current ones; empty entries and
// later repeats (byte for byte) dropped; joined with ":".
std::string merged_path(const std::optional<std::string>& login_path, std::string_view current_path);

// The login shell's non-empty entries that the current PATH lacks, in the
// login shell's order, each once.
std::vector<std::string> missing_from_current(std::string_view login_path, std::string_view current_path);

}  // namespace corvandel::diagnostics
