// What a terminal tab runs: an agent's command-line tool or the user's
// shell.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::terminal {

class TerminalTarget {
 public:
  static TerminalTarget agent(model::AgentName agent) { return TerminalTarget(agent); }
  static TerminalTarget shell() { return TerminalTarget(std::nullopt); }

  bool is_shell() const { return !agent_; }
  // The agent; none for the shell.
  const std::optional<model::AgentName>& agent_name() const { return agent_; }

  bool operator==(const TerminalTarget&) const = default;

 private:
  explicit TerminalTarget(std::optional<model::AgentName> agent) : agent_(agent) {}
  std::optional<model::AgentName> agent_;
};

// {"kind":"agent","agent":"codex"} or {"kind":"shell"}.
void to_json(nlohmann::ordered_json& out, const TerminalTarget& target);
// Keys in any order; "kind" must be exactly "agent" or "shell", an agent
// needs a known "agent" id, and no other key is allowed.
[[nodiscard]] Result<TerminalTarget> read_terminal_target(const nlohmann::json& value);

}  // namespace corvandel::terminal
