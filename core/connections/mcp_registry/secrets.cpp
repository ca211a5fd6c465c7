// Secrets stay in the secret store: a server keeps only a reference to a
// variable, which each agent expands at its own start.
#include <algorithm>

#include "core/base/child_env/child_env.h"
#include "core/base/util/text.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

namespace {

constexpr std::array<std::string_view, 3> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie"};

bool is_reference(std::string_view value) {
  return value.find("${") != std::string_view::npos || value.find("{env:") != std::string_view::npos;
}

bool is_secret_header(std::string_view name) {
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                     [&](std::string_view secret) { return util::equals_ignoring_ascii_case(name, secret); });
}

Error secret_in_clear(const std::string& name) {
  return Error::msg(name + " holds a secret; keep it in the secret store and write a ${…} reference instead");
}

Result<void> refuse(const Stdio& stdio) {
  for (const auto& [name, value] : stdio.env) {
    if (child_env::looks_secret(name) && !is_reference(value)) return fail(secret_in_clear(name));
  }
  return {};
}

Result<void> refuse(const Http& http) {
  for (const auto& [name, value] : http.headers) {
    if (is_secret_header(name) && !is_reference(value)) return fail(secret_in_clear(name));
  }
  return {};
}

}  // namespace

Result<void> require_env_name(std::string_view name) {
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto allowed = [&](char c) { return capital(c) || (c >= '0' && c <= '9') || c == '_'; };
  if (!name.empty() && capital(name.front()) && std::all_of(name.begin(), name.end(), allowed)) return {};
  return fail(Error::msg(std::string(name) + " is not an environment variable name"));
}

Result<void> refuse_secrets_in_clear(const Server& server) {
  return std::visit([](const auto& kind) { return refuse(kind); }, server.transport);
}

}  // namespace corvandel::mcp_registry
