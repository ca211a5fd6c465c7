// Prepared terminal launches: the command with its launch environment, the
// provider session binding of an agent terminal, the text to paste after
// the start, and whether a native session is resumed. Built here, run by
// the pseudo-terminal layer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/terminal/terminal/pty_command.h"
#include "core/terminal/terminal/target.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::terminal {

struct TerminalLaunch {
  PtyCommand command = PtyCommand::default_program();
  // Set in agent launches built by prepare, prepare_fresh and prepare_task;
  // `agent` leaves it for its caller.
  std::optional<desktop_handoff::ProviderSessionBinding> provider;
  std::optional<std::string> initial_prompt;
  bool resumed = false;

  // Resumes the agent's latest native session in `cwd` when there is one,
  // else starts a new one; a shell target gives `shell`.
  [[nodiscard]] static Result<TerminalLaunch> prepare(const TerminalTarget& target, const std::filesystem::path& cwd);
  // Always a new native session; a shell target gives `shell`.
  [[nodiscard]] static Result<TerminalLaunch> prepare_fresh(const TerminalTarget& target,
                                                            const std::filesystem::path& cwd);
  // A new native session that starts on a saved task's prompt.
  [[nodiscard]] static Result<TerminalLaunch> prepare_task(model::AgentName agent, const std::filesystem::path& cwd,
                                                           const std::string& prompt);
  // An agent launch of a ready command line (program first); no binding,
  // no initial prompt.
  [[nodiscard]] static Result<TerminalLaunch> agent(model::AgentName agent, std::vector<std::string> argv,
                                                    bool resumed);
  // The user's shell, without CORVANDEL_AGENT.
  static TerminalLaunch shell();
};

}  // namespace corvandel::terminal
