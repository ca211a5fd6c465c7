// The one installer command the memory connect engine never runs: a global
// npm install, which would change the user's machine outside any backup.
#pragma once

#include <string>
#include <vector>

namespace corvandel::memory_connect::guards {

// True when the program's file name is exactly "npm" and any element,
// the program included, is exactly "--global" or "-g".
bool forbidden_global_npm(const std::vector<std::string>& argv);

}  // namespace corvandel::memory_connect::guards
