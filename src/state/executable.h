// The path of the running executable: every role starts from it again (the
// terminal daemon, the attach bridges, the background scheduler).
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::state {

// What /proc/self/exe names; the I/O error when it cannot be read.
[[nodiscard]] Result<std::filesystem::path> current_executable();

}  // namespace corvandel::state
