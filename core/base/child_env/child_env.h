// Which of this process's environment variables a child may see: the
// allow-list of the base variables and the names a caller adds.
#pragma once

#include <string>
#include <vector>

#include "core/base/util/process.h"

namespace corvandel::child_env {

// Clears the command's environment and passes on only the base list and
// `extra_names` from this process's environment.
util::Command& restrict(util::Command& command, const std::vector<std::string>& extra_names);

}  // namespace corvandel::child_env
