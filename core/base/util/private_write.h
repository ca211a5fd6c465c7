// Writing small files that only the user may read: exclusive creation, and
// atomic replacement through a private temporary sibling and a rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::util {

// Creates the file exclusively (mode 0600), writes all bytes, sets 0600.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// Fails with "refusing to write through symlink <path>" for a link.
Result<void> refuse_symlink(const std::filesystem::path& path);
// Replaces the target atomically with a private (0600) file, refusing
// links at the parent folder and target.
Result<void> write_nofollow_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling used for a target: its extension replaced by a
// fresh UUID and ".tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

}  // namespace corvandel::util
