#include "src/entry/command_table.h"

#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/install.h"
#include "core/setup/diagnostics/report.h"
#include "src/automations/commands.h"
#include "src/catalog/commands.h"
#include "src/chat/chat.h"
#include "src/chat/claude_profile.h"
#include "src/chat_files/commands.h"
#include "src/chat_handoff/commands.h"
#include "src/chat_sessions/chat_sessions.h"
#include "src/chat_slash/chat_slash.h"
#include "src/chat_worktrees/chat_worktrees.h"
#include "src/dev_servers/dev_servers.h"
#include "src/control/control.h"
#include "src/diagnostics/diagnostics.h"
#include "src/dot/dot.h"
#include "src/engine/engine.h"
#include "src/engine_mcp/mcp.h"
#include "src/external_url/external_url.h"
#include "src/file_operations/commands.h"
#include "src/failover/failover.h"
#include "src/gate/commands.h"
#include "src/machine/endpoint_commands.h"
#include "src/machine/usage_command.h"
#include "src/menu/menu.h"
#include "src/onboarding/commands.h"
#include "src/preview/commands.h"
#include "src/remote/host_commands.h"
#include "src/remote/pairing_commands.h"
#include "src/services/services.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/terminals/commands.h"
#include "src/usage/cost_cap_commands.h"
#include "src/usage/limit_forecast.h"
#include "src/usage/usage_analytics_commands.h"
#include "src/mcp/commands.h"
#include "src/memory/commands.h"
#include "src/model_routing/commands.h"
#include "src/workflows/commands.h"

namespace corvandel::entry {
namespace {

preview::ProjectFolder window_project(const state::DesktopState& desktop, const shell::WindowPtr& window) {
  auto manager = desktop.manager(*window);
  if (!manager) return tl::unexpected(std::move(manager).error());
  return (*manager)->cwd();
}

onboarding::SignIn sign_in(model::AgentName agent, const model::AgentInstall& install) {
  std::optional<bool> signed_in = adapters::auth::auth_status(agent, install).authenticated;
  if (!signed_in) return onboarding::SignIn::Undecided;
  return *signed_in ? onboarding::SignIn::SignedIn : onboarding::SignIn::SignedOut;
}

onboarding::AgentProbes agent_probes() {
  return onboarding::AgentProbes{
      [](model::AgentName agent) { return adapters::install::detect_capped(agent, std::nullopt); }, sign_in};
}

}  // namespace

shell::CommandTable command_table() {
  shell::CommandTable table;
  menu::register_menu_commands(table);
  preview::register_preview_commands<state::DesktopState>(table, window_project);
  onboarding::register_onboarding_commands<state::DesktopState>(table);
  onboarding::register_onboarding_agent_auth(table, agent_probes());
  // The app-level commands.
  file_operations::register_set_workspace_root<state::DesktopState>(
      table, chat_worktrees::workspace_root_allowed,
      [](state::DesktopState& desktop, const shell::WindowPtr& window,
         const std::filesystem::path& root) -> tl::expected<void, std::string> {
        auto manager = desktop.manager(*window);
        if (!manager) return tl::unexpected(std::move(manager).error());
        return (*manager)->set_cwd(root);
      });
  dev_servers::register_dev_servers_probe(table);
  external_url::register_open_external_url(table);
  services::register_services_list(table);
  diagnostics::register_troubleshooting_report(
      table, [](const std::filesystem::path& project) { return diagnostics::collect(project).to_markdown(); });
  usage::register_cost_cap_commands(table);
  usage::register_limit_forecast(table);
  usage::register_usage_analytics_commands(table);
  failover::register_failover_commands(table);
  // The local engine: starting it, requests under /v0/ and the MCP relay.
  engine::register_engine_commands(table);
  engine::mcp::register_engine_mcp(table);
  terminals::register_terminal_commands(table);
  // Chat runs: a turn's agent, its cancel and the answers to its questions.
  chat::register_chat_commands(table);
  // A chat's own worktree: made, checked and removed.
  chat_worktrees::register_chat_worktree_commands(table);
  // Saved chats, the agents' native sessions and the slash commands. They
  // read Claude's files in the chosen profile's configuration folder.
  chat_files::register_chat_file_commands(table);
  chat_sessions::register_chat_session_commands(table, chat::profile_config_dir);
  chat_slash::register_chat_slash_command(table, chat::profile_config_dir);
  // Approvals, the window's answers to control calls, webhooks.
  control::register_control_commands(table);
  // Saved tasks; their attached skills are checked against a fresh scan.
  desktop_workflows::register_task_commands(table, desktop_catalog::skills_scan());
  // The quality gate: begin and finish around an agent's turn, its command
  // setting, the pending discard and the ledger.
  desktop_gate::register_gate_commands(table);
  // The machine endpoint: its requests and events, and the hours snapshot.
  desktop_machine::register_machine_endpoint(table);
  desktop_machine::register_machine_usage(table);
  // dot: its tasks and its chat.
  desktop_dot::register_dot_commands(table);
  // Automations: reviews, saves and runs of the project's definitions, and
  // the background scheduler.
  desktop_automations::register_automation_commands(table);
  // MCP servers: the registry, its reviewed fan-out into the agents'
  // files, live checks and the secret store's values.
  desktop_mcp::register_mcp_commands(table);
  // Memory tools: the status report and the memory bridge settings.
  desktop_memory::register_memory_commands(table);
  // Model routing: the routing keys of the configuration, shown and changed.
  desktop_model_routing::register_model_routing_commands(table);
  // Chat handoffs: the preview, the prepared handoff and its launch outcome.
  desktop_chat_handoff::register_chat_handoff_commands(table);
  // Phone pairing: the pairing token and phone service, the paired devices.
  desktop_remote::register_remote_pairing_commands(table);
  // Remote project connections: saved hosts, requests over SSH, receipts.
  desktop_remote::register_remote_host_commands(table);
  // Skills and instructions: the catalogue, its documents, new files and
  // skill bundles.
  desktop_catalog::register_catalog_commands(table);
  // Each later subsystem registers its commands here when it lands.
  return table;
}

}  // namespace corvandel::entry
