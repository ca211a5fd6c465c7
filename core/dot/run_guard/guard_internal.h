// Shared by the guard's snapshot and its checks; not for other modules.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::dot::run_guard {

// Whether anything, even a dangling link, is at `path`; an error when its
// link status cannot be taken for another reason than its absence.
[[nodiscard]] Result<bool> path_present(const std::filesystem::path& path);

}  // namespace corvandel::dot::run_guard
