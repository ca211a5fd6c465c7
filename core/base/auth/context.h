// Who calls a tool: the tenant the call acts for, the grant names it
// carries, where the auth store lives and how the caller authenticated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/auth/permission.h"

namespace corvandel::auth {

// The machine owner's tenant, which is allowed everything.
inline constexpr std::string_view kLocalTenant = "local";

namespace principal {
struct LocalOperator {};
struct LegacyToken {};
struct AccessKey {
  std::string public_id;
};
struct Join {
  std::string detail;  // never part of the actor name
};
}  // namespace principal

using Principal =
    std::variant<principal::LocalOperator, principal::LegacyToken, principal::AccessKey, principal::Join>;

struct AuthContext {
  std::string tenant;
  std::vector<Permission> scopes;
  std::filesystem::path store_dir;
  std::optional<std::string> correlation_id;
  Principal principal;

  // The machine owner: tenant "local", the default store folder, no
  // correlation id.
  static AuthContext local_owner(std::vector<Permission> scopes);
  // The caller's name in job records and events: "local-operator",
  // "legacy-token", "key:" + public id, or "join".
  std::string actor() const;
};

}  // namespace corvandel::auth
