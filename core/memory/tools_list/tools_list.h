// Reading the tool names of an unknown memory server that the user
// configured in a trusted file of their own: only a native executable
// found on PATH outside the project is started, in its own process group,
// asked for its tools over MCP on standard input and output, and killed
// with its group within 5 seconds. No tool is ever called.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/memory/discover/discover.h"

namespace corvandel::memory::tools_list {

// The tool names in the server's order, or one sentence for the user.
using Listed = tl::expected<std::vector<std::string>, std::string>;

inline constexpr std::string_view kLeftAlone = "Left alone. Check requires a user-configured local binary.";
inline constexpr std::string_view kCouldNotStart = "Could not start the server.";
inline constexpr std::string_view kCouldNotWrite = "Could not write to the server.";
inline constexpr std::string_view kCouldNotRead = "Could not read the server.";
inline constexpr std::string_view kCheckNotStarted = "Could not start the server check.";
inline constexpr std::string_view kNotListed = "The server did not list its tools.";

// Uses the scan's home (working folder), project and PATH folders.
Listed list_stdio_tools(const discover::SpawnSpec& spawn, const discover::ScanInput& input);

// A name of ASCII letters, digits, "-", "." and "_" (starting with a letter
// or digit) that names no shell, interpreter or launcher.
bool plain_binary_name(std::string_view name);

// (capture, recall) guessed from the tool names' verbs.
std::pair<bool, bool> capabilities_from_names(const std::vector<std::string>& names);

}  // namespace corvandel::memory::tools_list
