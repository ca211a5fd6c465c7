/*
 * Builds the command, environment and session binding of a terminal before anything is started.
 * The agent paths run in one order: find the install, choose the command line, wrap it with
 * TerminalLaunch::agent(), then add the paste text and the provider binding. Shell targets skip
 * all of that and get only the environment. An agent that is not installed ends the preparation
 * with an error.
 */
#include "core/terminal/terminal/launch.h"

#include <cstdio>
#include <utility>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/commands.h"
#include "core/agents/adapters/install.h"
#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/terminal/terminal/launch_parts.h"

namespace corvandel::terminal {

namespace fs = std::filesystem;
using desktop_handoff::ProviderSessionBinding;
using model::AgentName;

namespace {

std::string augment_prompt(std::string_view agent_id, const fs::path& folder, const std::string& prompt) {
  return memory_bridge::augment_prompt(agent_id, folder, prompt);
}

// The variables every terminal child sees, in the order they are set; the
// shell gets no CORVANDEL_AGENT, not even one inherited.
void set_launch_environment(PtyCommand& command, std::optional<AgentName> agent) {
  command.set_env("CORVANDEL_ACTIVE", "1");
  command.set_env("CORVANDEL_DESKTOP", "1");
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  if (agent) {
    command.set_env("CORVANDEL_AGENT", std::string(model::id(*agent)));
  } else {
    command.remove_env("CORVANDEL_AGENT");
  }
  command.set_env("CORVANDEL_SESSION_KIND", agent ? "agent" : "shell");
}

Result<model::AgentInstall> locate(AgentName agent) {
  auto install = adapters::install::detect_capped(agent, std::nullopt);
  if (!install) return fail(std::string(model::id(agent)) + " is not installed");
  return std::move(*install);
}

// A new native session, with or without a task prompt.
Result<TerminalLaunch> prepare_new(AgentName agent, const fs::path& cwd, const std::optional<std::string>& prompt) {
  auto install = TRY(locate(agent));
  // Built before the next line moves `install` into the binding.
  auto argv = adapters::commands::new_session_command(agent, install, prompt);
  auto provider = ProviderSessionBinding::fresh(agent, std::move(install), cwd);
  auto launch = TRY(TerminalLaunch::agent(agent, std::move(argv), false));
  // A missing prompt is passed on as empty text, since augmenting may still yield something to
  // paste.
  launch.initial_prompt = paste_prompt(agent, cwd, prompt.value_or(std::string()));
  launch.provider = std::move(provider);
  return launch;
}

}  // namespace

void set_memory_recall(MemoryRecall recall) { memory_bridge::set_recall(std::move(recall)); }

Result<TerminalLaunch> TerminalLaunch::agent(AgentName agent, std::vector<std::string> argv, bool resumed) {
  // Must come first: front() of an empty vector is undefined. After it, {"a", "b", "c"} splits
  // into the program "a" and the arguments "b" and "c".
  if (argv.empty()) return fail("cannot launch an empty agent command");
  std::string program = std::move(argv.front());
  argv.erase(argv.begin());
  TerminalLaunch launch;
  launch.command = PtyCommand::program(std::move(program), std::move(argv));
  set_launch_environment(launch.command, agent);
  launch.resumed = resumed;
  return launch;
}

// The command stays the default program of the member's initialiser; binding and prompt stay
// unset.
TerminalLaunch TerminalLaunch::shell() {
  TerminalLaunch launch;
  set_launch_environment(launch.command, std::nullopt);
  return launch;
}

Result<TerminalLaunch> TerminalLaunch::prepare(const TerminalTarget& target, const fs::path& cwd) {
  // Has to precede the next line, which dereferences the agent name without a check.
  if (target.is_shell()) return shell();
  const AgentName agent = *target.agent_name();
  auto install = TRY(locate(agent));
  // Whether a session was found decides three things that must agree: the command line, the
  // `resumed` flag and the kind of binding.
  auto session = adapters::latest_session(agent, install, cwd);
  auto argv = session ? adapters::commands::native_resume_command(agent, install, session->id, std::nullopt)
                      : adapters::commands::new_session_command(agent, install, std::nullopt);
  auto launch = TRY(TerminalLaunch::agent(agent, std::move(argv), session.has_value()));
  launch.initial_prompt = paste_prompt(agent, cwd, std::string());
  // Only one branch runs, so `install` is moved once. The session can be moved here because its id
  // and has_value() were already used above.
  launch.provider = session ? ProviderSessionBinding::resumed(agent, std::move(install), std::move(*session))
                            : ProviderSessionBinding::fresh(agent, std::move(install), cwd);
  return launch;
}

Result<TerminalLaunch> TerminalLaunch::prepare_fresh(const TerminalTarget& target, const fs::path& cwd) {
  if (target.is_shell()) return shell();
  return prepare_new(*target.agent_name(), cwd, std::nullopt);
}

// The prompt reaches prepare_new() as a set optional even when it is empty, whereas
// prepare_fresh() passes none.
Result<TerminalLaunch> TerminalLaunch::prepare_task(AgentName agent, const fs::path& cwd, const std::string& prompt) {
  return prepare_new(agent, cwd, prompt);
}

std::optional<std::string> paste_prompt(AgentName agent, const fs::path& cwd, const std::string& prompt) {
  const std::string_view agent_id = model::id(agent);
  if (agent == AgentName::Kimi || agent == AgentName::Hermes) {
    std::string text = augment_prompt(agent_id, cwd, prompt);
    // Tests the augmented text, not the prompt: an empty prompt with recalled memory is still
    // pasted, and nothing is pasted only when both give no text.
    if (text.empty()) return std::nullopt;
    return text;
  }
  // For these agents the prompt is not used here; prepare_new() has already handed it to the
  // command line.
  if (auto notice = memory_bridge::argv_fallback_notice(agent_id)) std::fprintf(stderr, "%s\n", notice->c_str());
  return std::nullopt;
}

}  // namespace corvandel::terminal
