// Internal to the entry module (and its tests): the steps of choosing the
// first project.
#pragma once

#include <string>

#include "src/entry/first_project.h"

namespace corvandel::entry {

// The value after the first `--workspace` or `--project` (exact words), as
// given; none when no such flag is followed by a value.
std::optional<std::string> requested_project(const std::vector<std::string>& args);

// True for a folder that is one of the application folders or lies below
// one, compared component by component.
bool in_application_folder(const std::filesystem::path& folder);

// Ends the process as an uncaught failure does: the panic hook (once
// installed) logs the message, then the process aborts.
[[noreturn]] void panic(const std::string& message);

}  // namespace corvandel::entry
