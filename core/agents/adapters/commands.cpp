/*
 * Builds the argument lists that start an agent or resume one of its sessions, with the program's
 * path first and every argument as its own element. Each of the two public functions is one switch
 * over the agents, and the small helpers settle where an optional prompt goes. Hermes is handed on
 * to its own functions.
 */
#include "core/agents/adapters/commands.h"

#include <initializer_list>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/hermes_agent.h"
#include "core/base/util/paths.h"

namespace corvandel::adapters::commands {

namespace {

using model::AgentName;

std::vector<std::string> program_and(const model::AgentInstall& install, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{util::path_text(install.path)};
  argv.insert(argv.end(), args);
  return argv;
}

// The prompt after the agent's own flag words, or the bare program.
std::vector<std::string> with_prompt_after(const model::AgentInstall& install, std::initializer_list<std::string> flags,
                                           const std::optional<std::string>& prompt) {
  std::vector<std::string> argv = program_and(install, {});
  // The flags are added only together with a prompt, so a flag such as "--prompt" is never left
  // without its value.
  if (!prompt) return argv;
  argv.insert(argv.end(), flags);
  argv.push_back(*prompt);
  return argv;
}

// Appends the flag words and the prompt when there is a prompt.
std::vector<std::string> append_prompt(std::vector<std::string> argv, std::initializer_list<std::string> flags,
                                       const std::optional<std::string>& prompt) {
  if (!prompt) return argv;
  argv.insert(argv.end(), flags);
  argv.push_back(*prompt);
  return argv;
}

}  // namespace

// Adds the prompt as a last plain word, for agents that take it without a flag. Without a prompt
// the list comes back unchanged.
std::vector<std::string> with_optional(std::vector<std::string> argv, const std::optional<std::string>& extra) {
  if (extra) argv.push_back(*extra);
  return argv;
}

std::vector<std::string> new_session_command(AgentName agent, const model::AgentInstall& install,
                                             const std::optional<std::string>& prompt) {
  switch (agent) {
    case AgentName::Claude:
    case AgentName::Codex:
    case AgentName::Pi:
      return with_prompt_after(install, {}, prompt);
    case AgentName::OpenCode:
    case AgentName::Kilo:
      return with_prompt_after(install, {"--prompt"}, prompt);
    case AgentName::Agy:
    case AgentName::Copilot:
      return with_prompt_after(install, {"-i"}, prompt);
    case AgentName::Goose:
      return with_prompt_after(install, {"run", "--interactive", "--text"}, prompt);
    case AgentName::Muse:
    case AgentName::Grok:
      // "--" keeps a prompt that begins with a dash from reading as a flag.
      return with_prompt_after(install, {"--"}, prompt);
    case AgentName::Kimi:
      // The prompt is not passed on here: the command is the bare program with or without one.
      return program_and(install, {});
    case AgentName::Hermes:
      return hermes::new_session_command(install, prompt);
  }
  // Every case above returns, so only a value outside the listed agents gets here; it starts the
  // bare program.
  return program_and(install, {});
}

std::vector<std::string> native_resume_command(AgentName agent, const model::AgentInstall& install,
                                               std::string_view session_id,
                                               const std::optional<std::string>& prompt) {
  // The helpers take lists of std::string, to which a string_view does not convert by itself.
  const std::string id(session_id);
  switch (agent) {
    case AgentName::Claude:
      return with_optional(program_and(install, {"--resume", id}), prompt);
    case AgentName::Codex:
      return with_optional(program_and(install, {"resume", id}), prompt);
    case AgentName::Pi:
      return with_optional(program_and(install, {"--session", id}), prompt);
    case AgentName::OpenCode:
    case AgentName::Kilo:
      // Id "abc" and prompt "go on" give the program, "--session", "abc", "--prompt", "go on";
      // without a prompt the list ends at "abc".
      return append_prompt(program_and(install, {"--session", id}), {"--prompt"}, prompt);
    case AgentName::Agy:
      return append_prompt(program_and(install, {"--conversation", id}), {"--prompt-interactive"}, prompt);
    case AgentName::Goose:
      // The prompt is not used when resuming this agent, nor for Muse and Kimi below.
      return program_and(install, {"session", "--resume", "--session-id", id});
    case AgentName::Copilot:
      // Flag and id form a single word here, as in "--resume=abc", unlike the two separate words
      // used for the other agents.
      return append_prompt(program_and(install, {"--resume=" + id}), {"--interactive"}, prompt);
    case AgentName::Muse:
      return program_and(install, {"resume", id});
    case AgentName::Kimi:
      return program_and(install, {"--session", id});
    case AgentName::Grok:
      // As for a new session, "--" keeps a prompt with a leading dash from being taken as a flag.
      return append_prompt(program_and(install, {"--resume", id}), {"--"}, prompt);
    case AgentName::Hermes:
      return hermes::resume_command(install, session_id, prompt);
  }
  return program_and(install, {"--resume", id});
}

}  // namespace corvandel::adapters::commands
