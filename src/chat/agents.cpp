/*
 * Builds the list of chat agents with their install and sign-in state. chat_agents starts one
 * blocking task per command-line agent, collects the rows in list order and then appends the ACP
 * catalogue. A command-line row starts from native_install; a given Claude profile then overrides
 * the Claude row. ACP rows come from a PATH lookup without starting anything, so their sign-in
 * stays unknown.
 */
#include "src/chat/agents.h"

#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/install.h"
#include "core/agents/chat/acp_catalog.h"
#include "core/agents/provider_driver/health.h"
#include "src/chat/claude_profile.h"
#include "src/shell/command_args.h"

namespace corvandel::chat {

namespace {

using onboarding::AuthState;

// In list order; each but Freebuff is an agent of the agent model, which
// names it, so that the list and the handoff documents name it alike.
constexpr std::string_view kCommandLineAgents[] = {"claude", "codex", "copilot", "opencode", "agy", "kilo", "freebuff"};

// The fallback holds only while "freebuff" is the one listed agent outside the agent model;
// another such id would get this label too.
std::string label_of(const std::string& agent_id) {
  if (std::optional<model::AgentName> agent = agent_name(agent_id)) return std::string(model::display_name(*agent));
  return "Freebuff";
}

// Keeps "could not tell" apart from "signed out": no value gives Unknown, false gives Missing.
AuthState auth_state(const std::optional<bool>& signed_in) {
  if (!signed_in) return AuthState::Unknown;
  return *signed_in ? AuthState::Ok : AuthState::Missing;
}

// The sentence the argument builder refuses the agent's turns with, if any.
std::optional<std::string> refusal(const std::string& agent_id) {
  // Builds the arguments of a blank turn only to see whether the builder refuses; the arguments
  // themselves are dropped.
  auto args = chat_args(TurnArgs{agent_id, "", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt}, {});
  if (args) return std::nullopt;
  return std::move(args).error();
}

// The Claude row under a profile: its executable, and whether Claude Code
// says the profile is signed in.
void apply_profile(ChatAgent& row, const ClaudeProfile& profile) {
  // Without an executable the sign-in test is skipped, and whatever native_install found is
  // overwritten.
  if (!profile_executable(profile)) {
    row.installed = false;
    row.auth = AuthState::Missing;
    return;
  }
  row.installed = true;
  row.auth = test_claude_profile(profile) ? AuthState::Ok : AuthState::Missing;
}

// How to install a command-line agent, worded as the ACP catalogue's hints
// are: the agents' one table of install commands and pages.
std::optional<std::string> install_hint(const std::string& agent_id) {
  std::optional<model::AgentName> agent = agent_name(agent_id);
  if (!agent) return std::nullopt;
  // An install command is preferred to a page. An agent outside the model, such as "freebuff", has
  // returned above without a hint.
  if (auto command = provider_driver::health::install_command(*agent)) return "Install: " + std::string(*command);
  if (auto page = provider_driver::health::install_page(*agent)) return "Install: see " + std::string(*page);
  return std::nullopt;
}

ChatAgent command_line_row(std::string_view agent, const std::optional<ClaudeProfile>& profile) {
  const std::string name(agent);
  NativeInstall found = native_install(name);
  // Filled by position, so the values must follow the field order of ChatAgent; a field added in
  // the middle would shift them.
  ChatAgent row{name, label_of(name), found.installed, std::nullopt, false, install_hint(name),
                std::move(found.version), found.auth};
  if (name == "claude" && profile) apply_profile(row, *profile);
  // The only row that asks the argument builder; the others leave this field empty.
  if (name == "freebuff") row.unsupported = refusal(name);
  return row;
}

ChatAgent acp_row(const acp_catalog::AcpEntry& entry) {
  // Only the first word of the command is looked up. The empty test must come first, since front()
  // on an empty vector is undefined.
  const bool installed = !entry.command.empty() && on_path(entry.command.front()).has_value();
  // The "acp:" prefix keeps an entry apart from a command-line agent of the same name: "kilo"
  // would become "acp:kilo".
  return ChatAgent{"acp:" + entry.name, entry.label, installed, std::nullopt, true, entry.install_hint,
                   std::nullopt, AuthState::Unknown};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ChatAgent& agent) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["name"] = agent.name;
  out["label"] = agent.label;
  out["installed"] = agent.installed;
  out["unsupported"] = text_or_null(agent.unsupported);
  out["acp"] = agent.acp;
  out["install"] = text_or_null(agent.install);
  out["version"] = text_or_null(agent.version);
  out["auth"] = onboarding::auth_text(agent.auth);
}

NativeInstall native_install(const std::string& agent_id) {
  if (std::optional<model::AgentName> agent = agent_name(agent_id)) {
    std::optional<model::AgentInstall> install = adapters::install::detect(*agent);
    if (!install) return NativeInstall{false, std::nullopt, AuthState::Missing};
    std::optional<std::string> version;
    // The detector's word "unknown" becomes no value, so the window gets null instead of a made-up
    // version.
    if (install->version != "unknown") version = install->version;
    return NativeInstall{true, std::move(version), auth_state(adapters::auth::auth_status(*agent, *install).authenticated)};
  }
  // Agents outside the model have no detector: a PATH lookup says whether they are installed, and
  // version and sign-in stay unknown.
  return NativeInstall{on_path(agent_id).has_value(), std::nullopt, AuthState::Unknown};
}

Outcome<std::vector<ChatAgent>> chat_agents(shell::App& app, const std::optional<ClaudeProfile>& profile) {
  std::vector<std::future<ChatAgent>> probes;
  for (std::string_view agent : kCommandLineAgents) {
    // A packaged_task cannot be copied; behind a shared pointer the lambda that runs it can. The
    // captured name points into the static list, so it outlives the task.
    auto task = std::make_shared<std::packaged_task<ChatAgent()>>(
        [agent, profile] { return command_line_row(agent, profile); });
    probes.push_back(task->get_future());
    // A task the pool drops breaks its promise, which fails the command.
    app.runtime().spawn_blocking([task = std::move(task)] { (*task)(); });
  }
  std::vector<ChatAgent> rows;
  // Waits in list order, so the rows keep that order whichever probe ends first.
  for (std::future<ChatAgent>& probe : probes) {
    try {
      rows.push_back(app.runtime().wait(probe));
    } catch (const std::exception& failure) {
      // One failed probe fails the whole list. Probes still running own what they use, and
      // dropping their futures does not wait for them.
      return tl::unexpected(std::string(failure.what()));
    }
  }
  for (const acp_catalog::AcpEntry& entry : acp_catalog::entries()) rows.push_back(acp_row(entry));
  return rows;
}

void register_chat_agents(shell::CommandTable& table) {
  // The profile is optional; without it the Claude row shows what native_install finds.
  shell::add_async(table, "chat_agents",
                   shell::params(shell::app(), shell::optional_arg("profile", &read_claude_profile)),
                   [](shell::App& app, const std::optional<ClaudeProfile>& profile) {
                     return chat_agents(app, profile);
                   });
}

}  // namespace corvandel::chat
