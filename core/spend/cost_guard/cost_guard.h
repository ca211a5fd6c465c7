// One spend check of a running agent process: price the session's tokens,
// record the spend in the project's cost ledger, and stop the process
// (SIGSTOP, never a kill) when a cap is reached or the spend cannot be
// priced or recorded. Keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/agents/model/agent_name.h"
#include "core/spend/cost_cap/cost_cap.h"
#include "core/spend/usage/usage.h"

namespace corvandel::cost_guard {

// Spend under both caps, context window below 70 % or unknown.
struct Quiet {
  bool operator==(const Quiet&) const = default;
};
// Spend under both caps, context window at least 70 % (High) or 90 %
// (Critical) used.
struct ContextPressure {
  std::string session_id;
  usage::ContextLevel level = usage::ContextLevel::High;
  bool operator==(const ContextPressure&) const = default;
};
// A cap was reached and the pause action applied; the message tells which
// cap and whether the signal was delivered.
struct Paused {
  std::string session_id;
  std::string message;
  double session_usd = 0;
  double day_usd = 0;
  bool operator==(const Paused&) const = default;
};
// The spend could not be priced or recorded, so the process was paused
// anyway; `paused` tells whether the signal was delivered.
struct Degraded {
  std::string session_id;
  std::string message;
  bool paused = false;
  bool operator==(const Degraded&) const = default;
};

using GuardOutcome = std::variant<Quiet, ContextPressure, Paused, Degraded>;

// The desktop chat's check of the agent's session in the project, pausing
// `pid` alone. None when the agent, a session of this process or its usage
// cannot be found.
std::optional<GuardOutcome> poll(model::AgentName agent, const std::filesystem::path& project, std::uint32_t pid);

// The automation runner's check of a snapshot it read itself, with its own
// caps and pause action.
GuardOutcome guard(const std::filesystem::path& project, const usage::UsageSnapshot& snapshot,
                   const cost_cap::CapConfig& caps, std::uint32_t pid,
                   const cost_cap::PauseAction& pause = cost_cap::send_sigstop);

// The report of a check that could not price or record the spend; the
// process is paused all the same.
Degraded degraded(const std::filesystem::path& project, const std::string& session_id, const std::string& reason,
                  double session_cap_usd, std::uint32_t pid,
                  const cost_cap::PauseAction& pause = cost_cap::send_sigstop);

// The priced spend of a snapshot: uncached input and cache writes at the
// input price, output and cache reads at theirs, per million tokens.
double session_cost(const usage::UsageSnapshot& snapshot, const cost_cap::PriceQuote& price);

}  // namespace corvandel::cost_guard
