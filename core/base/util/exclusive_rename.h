// A rename that never replaces an existing entry.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::util {

// Fails (EEXIST) when `to` exists. Where the file system cannot rename
// exclusively, a file moves by link and unlink; a folder is refused.
[[nodiscard]] Result<void> exclusive_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                            bool is_directory);
// The same for names relative to open folders (or AT_FDCWD).
[[nodiscard]] Result<void> exclusive_rename_at(int from_folder, const char* from, int to_folder, const char* to,
                                               bool is_directory);

}  // namespace corvandel::util
