// CORVANDEL_HOME pinned at entry. A relative value names a folder below the
// current one, and the children this process starts run elsewhere (an
// attach bridge in the project folder, a detached daemon): each would find
// a home of its own. So the first process makes the value absolute and
// hands that down.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvandel::launcher {

// The absolute value to hand down for `value` read in `current`, or none
// when it stays as it is: unset (the default home does not depend on the
// folder), absolute, or "~" and "~/…", which every process expands alike.
// Empty is the current folder itself; any other value, "~user/x" included,
// which names a relative path, is taken below `current`.
std::optional<std::string> anchored_home_value(const std::optional<std::string>& value,
                                               const std::filesystem::path& current);

// What every role of the executable does first thing in main, before any
// thread starts (setenv is not safe beside readers of the environment):
// replaces CORVANDEL_HOME by its anchored value (a current folder that
// cannot be read leaves it alone), then checks the homes
// (util::check_home), so that no role makes a folder outside a home that
// exists. None when the process may go on; otherwise the status to exit
// with, the sentence written to standard error.
std::optional<int> settle_home();

}  // namespace corvandel::launcher
