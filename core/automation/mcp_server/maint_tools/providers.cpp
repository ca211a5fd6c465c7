/*
 * Answers which agents a caller may use: the local tenant gets the full list without the auth
 * store being opened, and other tenants get the agents their provider grants name.
 */
#include "core/automation/mcp_server/maint_tools/providers.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/base/auth/store.h"

namespace corvandel::mcp_server::maint_tools::providers {

namespace {

ControlError unavailable(const Error& error) {
  return {ErrorCode::Internal, "auth store unavailable: " + error.full_message()};
}

}  // namespace

ToolResult<std::vector<model::AgentName>> allowed(const ToolContext& context) {
  if (context.auth.tenant == auth::kLocalTenant) {
    return std::vector<model::AgentName>(model::ALL_AGENTS.begin(), model::ALL_AGENTS.end());
  }
  auto store = auth::AuthStore::open_existing(context.auth.store_dir);
  if (!store) return tl::unexpected(unavailable(store.error()));
  if (!*store) return std::vector<model::AgentName>();
  auto grants = (*store)->grants(auth::GrantTable::Providers, context.auth.tenant);
  if (!grants) return tl::unexpected(unavailable(grants.error()));
  std::vector<model::AgentName> agents;
  // Walking the agents instead of the grants fixes the order, lists an agent once even if it is
  // granted twice, and ignores grants whose subject is no known agent.
  for (model::AgentName agent : model::ALL_AGENTS) {
    const bool granted = std::any_of(grants->begin(), grants->end(),
                                     [agent](const auth::Grant& grant) { return grant.subject == model::id(agent); });
    if (granted) agents.push_back(agent);
  }
  return agents;
}

}  // namespace corvandel::mcp_server::maint_tools::providers
