// Secrets stay in the secret store: a server keeps only a reference to a
// variable, which each agent expands at its own start.
#include <algorithm>

#include "core/base/child_env/child_env.h"
#include "core/base/util/text.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

namespace {

// Compared without regard to ASCII case, so "authorization" matches as well.
constexpr std::array<std::string_view, 3> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie"};

// Looks for an opening anywhere in the value, because text may stand before it: "Bearer ${TOKEN}"
// counts as a reference.
bool is_reference(std::string_view value) {
  return value.find("${") != std::string_view::npos || value.find("{env:") != std::string_view::npos;
}

bool is_secret_header(std::string_view name) {
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                     [&](std::string_view secret) { return util::equals_ignoring_ascii_case(name, secret); });
}

// The message carries the name and leaves the value out, so the secret does not travel on with the
// error.
Error secret_in_clear(const std::string& name) {
  return Error::msg(name + " holds a secret; keep it in the secret store and write a ${…} reference instead");
}

// Variables are judged by child_env::looks_secret, headers by the fixed list above. Refusing and
// masking share these two tests, so what is masked is just what would be refused.
bool env_in_clear(const std::string& name, const std::string& value) {
  return child_env::looks_secret(name) && !is_reference(value);
}

bool header_in_clear(const std::string& name, const std::string& value) {
  return is_secret_header(name) && !is_reference(value);
}

Result<void> refuse_in_clear(const Stdio& stdio) {
  for (const auto& [name, value] : stdio.env) {
    if (env_in_clear(name, value)) return fail(secret_in_clear(name));
  }
  return {};
}

Result<void> refuse_in_clear(const Http& http) {
  for (const auto& [name, value] : http.headers) {
    if (header_in_clear(name, value)) return fail(secret_in_clear(name));
  }
  return {};
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "Bearer abc" keeps "Bearer ": the scheme is no secret, and the page
// writes it back before the reference.
std::string masked_header(std::string_view value) {
  // In "Bearer abc" the space is at 6 and the first seven characters are kept. A value without a
  // space, or with nothing after it, is masked whole. So is "session=x; b=y", since "session=x;"
  // is not all letters and may itself be secret.
  const std::size_t space = value.find(' ');
  const std::string_view scheme = value.substr(0, space);
  const bool has_scheme = space != std::string_view::npos && space + 1 < value.size() && !scheme.empty() &&
                          std::all_of(scheme.begin(), scheme.end(), is_ascii_letter);
  return (has_scheme ? std::string(value.substr(0, space + 1)) : std::string()) + std::string(kMaskedValue);
}

void mask_in_clear(Stdio& stdio) {
  for (auto& [name, value] : stdio.env) {
    if (env_in_clear(name, value)) value = std::string(kMaskedValue);
  }
}

void mask_in_clear(Http& http) {
  for (auto& [name, value] : http.headers) {
    if (header_in_clear(name, value)) value = masked_header(value);
  }
}

}  // namespace

// Stricter than references::is_env_name: "API_KEY" passes, but "apiKey" and "_KEY" do not, as
// lower case and a leading underscore are refused.
Result<void> require_env_name(std::string_view name) {
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto allowed = [&](char c) { return capital(c) || (c >= '0' && c <= '9') || c == '_'; };
  if (!name.empty() && capital(name.front()) && std::all_of(name.begin(), name.end(), allowed)) return {};
  return fail(Error::msg(std::string(name) + " is not an environment variable name"));
}

Result<void> refuse_secrets_in_clear(const Server& server) {
  return std::visit([](const auto& kind) { return refuse_in_clear(kind); }, server.transport);
}

// Works on its own copy, so the caller's server keeps its values. The result is for display: a
// masked value can't be turned back, and saving it would store the mask.
Server masked_for_window(Server server) {
  std::visit([](auto& kind) { mask_in_clear(kind); }, server.transport);
  return server;
}

Registry masked_for_window(Registry registry) {
  // Each server is moved out, masked and put back in the same slot, so the order stays.
  for (Server& server : registry.servers) server = masked_for_window(std::move(server));
  return registry;
}

}  // namespace corvandel::mcp_registry
