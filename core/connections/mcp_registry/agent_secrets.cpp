/*
 * Gathers the secrets that registry servers reference, either as name and value pairs for an
 * agent's environment or as ACP entries with the references already replaced. Both paths look only
 * at env or header values and read the store through a cache that lives for one call, so a name
 * shared by several servers costs one read and the next call reads afresh.
 */
#include "core/connections/mcp_registry/agent_secrets.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/connections/mcp_registry/native.h"
#include "core/connections/mcp_registry/references.h"

namespace corvandel::mcp_registry {

namespace {

// The env values of a local server, the header values of a remote one.
template <class AnyTransport>
auto& referencing_values(AnyTransport& transport) {
  if (auto* http = std::get_if<Http>(&transport)) return http->headers;
  return std::get<Stdio>(transport).env;
}

// Each name read from the store once; a failed read counts as no value.
class StoreValues {
 public:
  explicit StoreValues(secret_store::Store& store) : store_(store) {}

  std::optional<std::string> operator()(const std::string& name) {
    auto known = values_.find(name);
    if (known != values_.end()) return known->second;
    Result<std::optional<std::string>> loaded = store_.load(name);
    std::optional<std::string> value = loaded ? std::move(*loaded) : std::nullopt;
    // A failed or empty-handed read is remembered too, so a name without a value does not go back
    // to the store for each reference.
    values_.emplace(name, value);
    return value;
  }

 private:
  // Held by reference, so the store must outlive this object.
  secret_store::Store& store_;
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> secret_environment(const Registry& registry,
                                                                    secret_store::Store& store,
                                                                    const std::vector<std::string>& targets) {
  // The set gives both the sorted order and one entry for a name that several servers or targets
  // share.
  std::set<std::string> names;
  for (const std::string& target : targets) {
    for (const Server* server : registry.for_target(target)) {
      for (const auto& [key, value] : referencing_values(server->transport)) {
        for (std::string& name : references::referenced_names(value)) names.insert(std::move(name));
      }
    }
  }
  StoreValues values(store);
  std::vector<std::pair<std::string, std::string>> environment;
  for (const std::string& name : names) {
    if (std::optional<std::string> value = values(name)) environment.emplace_back(name, std::move(*value));
  }
  return environment;
}

std::vector<nlohmann::json> acp_servers(secret_store::Store& store) {
  Result<Registry> registry = load_at(path());
  if (!registry) return {};
  StoreValues values(store);
  const auto value_of = [&](std::string_view name_text) -> std::optional<std::string> {
    const std::string name(name_text);
    // Only a missing value falls through to the process environment; an empty string from the
    // store would still win.
    if (std::optional<std::string> stored = values(name)) return stored;
    return util::env_var(name);
  };
  std::vector<nlohmann::json> servers;
  for (const Server* listed : registry->for_target(kAcpTarget)) {
    // for_target returns pointers into the registry, so the resolved values go into a copy and the
    // loaded registry keeps its references.
    Server server = *listed;
    for (auto& [key, value] : referencing_values(server.transport)) value = references::resolve(value, value_of);
    servers.push_back(native::acp(server));
  }
  return servers;
}

}  // namespace corvandel::mcp_registry
