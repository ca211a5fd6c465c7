// What this program tells about processes: the executable it runs, and a
// child's wait status in the system's words.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::util {

// The path of the program this process runs, to start it again in
// another role.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// The wait status as the system words it: "exit status: 1", "signal: 9
// (SIGKILL)".
std::string status_words(int wait_status);

}  // namespace corvandel::util
