/*
 * Builds the identity of the machine owner and turns a caller's principal into a short name.
 */
#include "core/base/auth/context.h"

#include "core/base/auth/store.h"

namespace corvandel::auth {

AuthContext AuthContext::local_owner(std::vector<Permission> scopes) {
  return AuthContext{std::string(kLocalTenant), std::move(scopes), store::default_dir(), std::nullopt,
                     principal::LocalOperator{}};
}

std::string AuthContext::actor() const {
  if (std::holds_alternative<principal::LegacyToken>(principal)) return "legacy-token";
  if (const auto* key = std::get_if<principal::AccessKey>(&principal)) return "key:" + key->public_id;
  if (std::holds_alternative<principal::Join>(principal)) return "join";
  // Only LocalOperator is left here. A new alternative in Principal would also get this name until
  // it has a test above.
  return "local-operator";
}

}  // namespace corvandel::auth
