/*
 * Hands stored secrets to agents as environment variables of the command about to start. The store
 * is kept in the chat seams and looked up on each use, so it must be installed first; until then
 * nothing is added.
 */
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

namespace {

// The variables the targets' servers reference that the store holds; none
// without a store or a readable registry.
std::vector<std::pair<std::string, std::string>> secret_variables(const std::vector<std::string>& targets) {
  const std::shared_ptr<secret_store::Store> store = seams().mcp_secrets;
  if (!store) return {};
  // An unreadable registry adds no variables and does not stop the command.
  Result<mcp_registry::Registry> registry = mcp_registry::load_at(mcp_registry::path());
  if (!registry) return {};
  return mcp_registry::secret_environment(*registry, *store, targets);
}

}  // namespace

void add_mcp_secrets(const std::vector<std::string>& targets, util::Command& command) {
  // Names the command sets itself win: if it already sets TOKEN, a stored TOKEN is left out.
  std::set<std::string> own;
  for (auto& [name, value] : command.explicit_env()) own.insert(name);
  for (auto& [name, value] : secret_variables(targets)) {
    if (!own.contains(name)) command.env(std::move(name), std::move(value));
  }
}

void add_mcp_secrets(const std::vector<std::string>& targets, terminal::PtyCommand& command) {
  for (auto& [name, value] : secret_variables(targets)) {
    const auto set = command.environment().find(name);
    // A terminal command's environment can also list variables not set explicitly; those are
    // overridden, and only explicit ones are kept.
    if (set == command.environment().end() || !set->second.explicit_set) {
      command.set_env(std::move(name), std::move(value));
    }
  }
}

// Takes no targets: the server list is built from the store alone, and is empty without one.
std::vector<nlohmann::json> session_mcp_servers() {
  const std::shared_ptr<secret_store::Store> store = seams().mcp_secrets;
  if (!store) return {};
  return mcp_registry::acp_servers(*store);
}

}  // namespace corvandel::chat
