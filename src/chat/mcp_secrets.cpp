#include "src/chat/mcp_secrets.h"

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/connections/mcp_registry/agent_secrets.h"
#include "src/chat/seams.h"

namespace corvandel::chat {

void install_mcp_secrets(std::shared_ptr<secret_store::Store> store) {
  Seams installed = seams();
  installed.mcp_secrets = std::move(store);
  set_seams(std::move(installed));
}

void add_mcp_secrets(util::Command& command) {
  const std::shared_ptr<secret_store::Store> store = seams().mcp_secrets;
  if (!store) return;
  // A registry that cannot be read references nothing.
  Result<mcp_registry::Registry> registry = mcp_registry::load_at(mcp_registry::path());
  if (!registry) return;
  std::set<std::string> own;
  for (auto& [name, value] : command.explicit_env()) own.insert(name);
  for (auto& [name, value] : mcp_registry::secret_environment(*registry, *store)) {
    if (!own.contains(name)) command.env(std::move(name), std::move(value));
  }
}

std::vector<nlohmann::json> session_mcp_servers() {
  const std::shared_ptr<secret_store::Store> store = seams().mcp_secrets;
  if (!store) return {};
  return mcp_registry::acp_servers(*store);
}

}  // namespace corvandel::chat
