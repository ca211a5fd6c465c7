// The auth database as a file: a private folder and a private regular
// file of the current user, never reached through a link.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::auth::storage {

inline constexpr std::string_view kDatabaseName = "auth.sqlite3";

// Makes the folder (0700) and `auth.sqlite3` in it (0600) private and gives
// the database's path below the folder's canonical form.
[[nodiscard]] Result<std::filesystem::path> private_db_path(const std::filesystem::path& directory);

}  // namespace corvandel::auth::storage
