// dot's brain: an installed coding-agent tool (OpenCode, Kilo, Claude Code,
// Codex or Copilot CLI) run non-interactively to answer one prompt, for
// plans, project choices, chat replies and facts to remember. dot never
// talks to a model service itself.
//
// A brain is chosen once in a while (cache.h), asked through `Brain::call`
// in an empty private folder with the memory files guarded (guard.h), and,
// when its provider says it hit a usage limit, replaced by another brain
// (`with_fallback`).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/dot/turns/turns.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::brain {

using AgentName = corvandel::model::AgentName;

// The tools that can be dot's brain, in the order they are preferred.
inline constexpr std::array<AgentName, 5> kBrainAgents = {
    AgentName::OpenCode, AgentName::Kilo, AgentName::Claude, AgentName::Codex, AgentName::Copilot,
};

bool is_brain_capable(AgentName agent);

// The cause of a call that ended on a provider's usage, rate or quota
// limit; its text is the whole failure message. Found with
// Error::find<Limited>() also when wrapped in other errors.
struct Limited {
  std::string message;
};

// An Error that displays as the message and carries Limited.
Error limited_error(std::string message);

namespace call {

// One call of a brain.
struct Ran {
  // The tool's standard output with secrets masked; empty when the tool
  // never ran or its output was not collected.
  std::string raw;
  Result<std::string> answer;
  // "done", "failed", "timeout" or "limit": the recorded turn's outcome.
  std::string outcome;
};

}  // namespace call

using call::Ran;

// The answer of `Brain::ask_turn` and the turn record to store.
struct AskedTurn {
  Result<std::string> answer;
  turns::TurnRecord turn;
};

// One detected brain tool.
struct Brain {
  AgentName agent = AgentName::OpenCode;
  std::filesystem::path executable;
  std::string model;  // passed with "--model"
  // OpenCode and Kilo: the tools whose model comes from their free list
  // when nothing else names one.
  bool free = false;

  // "opencode (m, free)", "claude (m, your subscription)".
  std::string label() const;

  // Runs the tool once in a private folder of its own. Never fails itself:
  // every failure is in the Ran. Holds the memory locks until the tool has
  // ended and its memory changes are put back (guard.h): other brain calls
  // and memory writes of the same home wait meanwhile.
  Ran call(const std::optional<std::filesystem::path>& project, std::string_view prompt,
           std::chrono::nanoseconds limit) const;

  // A call recorded as a turn with the route the brain ran on.
  AskedTurn ask_turn(const std::optional<std::filesystem::path>& project, std::string_view prompt,
                     std::chrono::nanoseconds limit, std::string role,
                     std::optional<routing::TaskKind> kind) const;

  bool operator==(const Brain&) const = default;
};

// How a tool is asked one prompt: the arguments after the executable and
// the text for its standard input, if it reads the prompt there.
struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> input;

  bool operator==(const Invocation&) const = default;
};

Invocation invocation(AgentName agent, std::string_view model, std::string_view prompt);

// A usable brain for the agent, or none: not brain-capable, not installed,
// or no model (OpenCode and Kilo list no free model, the others have no
// routed cheap model). `reference` is a requested model.
std::optional<Brain> detect_with(AgentName agent, const std::optional<std::string>& reference,
                                 std::chrono::nanoseconds probe_limit);

// The brain candidate rule: a pinned agent alone, else the agent the
// reference names and then the preferred order, skipping `limited`.
[[nodiscard]] Result<Brain> choose_with(std::optional<AgentName> pinned, const std::optional<std::string>& reference,
                                        std::chrono::nanoseconds probe_limit,
                                        const std::vector<AgentName>& limited);

}  // namespace corvandel::dot::brain
