#include "core/base/auth/context.h"

#include "core/base/auth/store.h"

namespace corvandel::auth {

namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

AuthContext AuthContext::local_owner(std::vector<Permission> scopes) {
  return AuthContext{std::string(kLocalTenant), std::move(scopes), store::default_dir(), std::nullopt,
                     principal::LocalOperator{}};
}

std::string AuthContext::actor() const {
  return std::visit(Overloaded{
                        [](const principal::LocalOperator&) -> std::string { return "local-operator"; },
                        [](const principal::LegacyToken&) -> std::string { return "legacy-token"; },
                        [](const principal::AccessKey& key) -> std::string { return "key:" + key.public_id; },
                        [](const principal::Join&) -> std::string { return "join"; },
                    },
                    principal);
}

}  // namespace corvandel::auth
