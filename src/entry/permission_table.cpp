/*
 * Builds the access table from two fixed lists of names, one for the application's commands and
 * one for the shell's own operations. The first list is filtered by the command table passed in,
 * the second is granted whole. Every entry gets the same grant, for the main window alone, so a
 * name's presence in the table is what decides whether the front end may call it.
 */
#include "src/entry/permission_table.h"

#include <algorithm>
#include <string>

#include "src/assets/app_config.h"
#include "src/shell/app.h"

namespace corvandel::entry {

// The count is part of the type and is repeated in the header, so adding or removing a name means
// changing both. One name too many does not compile, but one too few does, and leaves an empty
// name at the end. The names must match those in the command table exactly, since they are looked
// up there as they stand.
const std::array<std::string_view, 126> kAppCommandPermissions = {
    // chat runs
    "chat_agents", "chat_claude_profile_test", "chat_run", "chat_cancel", "chat_answer", "chat_remember_project",
    // usage analytics
    "usage_analytics_list", "usage_analytics_rescan", "usage_analytics_delete_imported",
    // saved simple chats
    "simple_chats_load", "simple_chat_load", "simple_chat_save", "simple_chat_delete", "chat_drafts_load",
    "chat_draft_save",
    // chat worktrees
    "chat_worktree_available", "chat_worktree_create", "chat_worktree_check", "chat_worktree_remove",
    // native sessions and slash commands
    "chat_native_sessions", "chat_native_history", "chat_slash_catalog",
    // chat handoff
    "chat_handoff_preview", "chat_handoff_prepare", "chat_handoff_outcome",
    // dot
    "dot_run", "dot_tasks", "dot_task", "dot_chat", "dot_chat_log",
    // terminal events and project root
    "subscribe_terminal_events", "set_workspace_root",
    // remote hosts and paired devices
    "remote_hosts", "save_remote_host", "remove_remote_host", "remote_request", "remote_pending_requests",
    "resolve_remote_request", "remote_pair_start", "remote_pair_cancel", "remote_devices_list",
    "remote_device_revoke",
    // preview
    "preview_token", "preview_set_root",
    // onboarding
    "onboarding_state", "mark_onboarded", "onboarding_agent_auth",
    // saved tasks
    "list_tasks", "save_task", "task_history", "task_revision", "list_task_runs", "run_task", "resume_task_run",
    // automations
    "automation_snapshot", "automation_scheduler_start", "automation_scheduler_stop", "automation_github_target",
    "review_automation", "save_automation", "pause_automation", "delete_automation", "review_automation_run",
    "run_automation", "automation_run_detail", "cancel_automation_run", "read_automation_run",
    // instructions and skills
    "instruction_catalog", "instruction_document", "save_instruction", "create_instruction", "skill_reference",
    "review_skill_import", "import_skill_bundle",
    // MCP servers
    "mcp_state", "mcp_plan", "mcp_apply", "mcp_import", "mcp_hermes_snippet", "mcp_check", "mcp_native_servers",
    "mcp_secret_set",
    // application and engine
    "open_external_url", "engine_start", "engine_request", "engine_mcp", "set_close_guard", "close_window_confirmed",
    "quit_app",
    // terminals and services
    "start_terminal", "troubleshooting_report", "services_list", "dev_servers_probe", "write_terminal",
    "resize_terminal", "close_terminal", "list_project_terminals", "attach_terminal",
    // limits, control and approvals
    "failover_active_limits", "control_reply", "approvals_pending", "approvals_decide", "notify_event",
    "usage_limit_forecast", "cost_cap_get", "cost_cap_set", "cost_cap_resume",
    // machine endpoint
    "machine_subscribe", "machine_request", "machine_usage",
    // quality gate
    "gate_begin", "gate_finish", "gate_confirm_discard", "gate_command", "gate_set_command", "gate_rows",
    "gate_pending",
    // memory tools
    "memory_status", "memory_preview", "memory_install", "memory_uninstall", "memory_connect", "memory_bridge_get",
    "memory_bridge_set",
    // model routing
    "model_routing_get", "model_routing_set",
};

// These names come from the shell's constants rather than from literals, so they follow a change
// made there. The count is tied to the header in the same way as above, and here an empty name
// left by a missing entry would be granted without any lookup.
const std::array<std::string_view, 11> kShellPermissions = {
    shell::shell_command::kAppVersion,     shell::shell_command::kEventListen,
    shell::shell_command::kEventUnlisten,  shell::shell_command::kWebviewSetZoom,
    shell::shell_command::kWindowMinimize, shell::shell_command::kWindowStartDragging,
    shell::shell_command::kDialogMessage,  shell::shell_command::kDialogOpen,
    shell::shell_command::kProcessRestart, shell::shell_command::kUpdaterCheck,
    shell::shell_command::kUpdaterDownloadAndInstall,
};

shell::PermissionTable permission_table(const shell::CommandTable& commands) {
  shell::PermissionTable table;
  table.local_origin(std::string(assets::kAppOrigin));
  // Makes a new grant at each call, so every entry of the table owns its own. The values are given
  // by position and depend on the order in which Grant takes them.
  auto main_window = [] { return shell::Grant{{std::string(assets::kMainWindowLabel)}, {}, true, {}}; };
  // The table grows with the command table: a command whose subsystem has
  // not landed has no entry yet.
  for (std::string_view command : kAppCommandPermissions) {
    // A new command needs both a handler and a name in the list. If the command table holds
    // "chat_run" and an unlisted "chat_extra", only "chat_run" is allowed: the loop walks the
    // list, so it never meets "chat_extra".
    if (commands.contains(command)) table.allow(std::string(command), main_window());
  }
  // No lookup in the command table here: these operations belong to the shell and are granted even
  // when the command table is empty.
  for (std::string_view operation : kShellPermissions) table.allow(std::string(operation), main_window());
  return table;
}

}  // namespace corvandel::entry
