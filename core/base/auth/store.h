// The auth store: tenants, access keys, grants and an audit trail in one
// private SQLite database. This program creates and migrates it, keeps the
// owner's tenant row and reads grants; it writes no other rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/auth/grants.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::auth {

namespace store {

// The folder `auth` of the Corvandel home.
std::filesystem::path default_dir();
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

}  // namespace store

inline constexpr std::int64_t kSchemaVersion = 2;

class AuthStore {
 public:
  // Opens the store in `directory`, creating and migrating it, and makes
  // sure the tenant "local" exists.
  [[nodiscard]] static Result<AuthStore> open(const std::filesystem::path& directory);
  // No store when `auth.sqlite3` in the folder cannot be looked up
  // (missing or unreadable), and then nothing is created; else `open`.
  [[nodiscard]] static Result<std::optional<AuthStore>> open_existing(const std::filesystem::path& directory);

  // The rows of one grant table, for one tenant or every tenant, ordered by
  // tenant id, then subject. One unreadable row fails the whole call.
  [[nodiscard]] Result<std::vector<Grant>> grants(GrantTable table, const std::optional<std::string>& tenant);

 private:
  explicit AuthStore(util::Database db) : db_(std::move(db)) {}
  util::Database db_;
};

}  // namespace corvandel::auth
