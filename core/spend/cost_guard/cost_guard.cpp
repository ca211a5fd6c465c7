#include "core/spend/cost_guard/cost_guard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/install.h"
#include "core/agents/adapters/inventory.h"

namespace corvandel::cost_guard {

namespace {

namespace fs = std::filesystem;
using cost_cap::PauseAction;
using cost_cap::PauseEvent;

// One session's spend, priced and recorded, or the reason it could not be.
struct SpendCheck {
  const usage::UsageSnapshot* snapshot = nullptr;
  std::optional<double> spend;
  std::optional<std::string> reason;
  std::optional<double> day_total;

  bool stops_alone(const cost_cap::CapConfig& caps) const { return reason || *spend >= caps.session_cap_usd; }
};

SpendCheck price_and_record(const fs::path& project, const usage::UsageSnapshot& snapshot) {
  SpendCheck check{&snapshot};
  if (!snapshot.model) {
    check.reason = "no price known for model (unknown)";
    return check;
  }
  auto price = cost_cap::price_with_ref(*snapshot.model);
  if (!price) {
    check.reason = "no price known for model " + *snapshot.model;
    return check;
  }
  double spend = session_cost(snapshot, *price);
  auto total = cost_cap::record_session_cost(project, snapshot.session_id, spend);
  if (!total) {
    check.reason = total.error().full_message();
    return check;
  }
  check.spend = spend;
  check.day_total = *total;
  return check;
}

Paused pause_for(const fs::path& project, const std::string& session_id, const PauseEvent& event, std::uint32_t pid,
                 const PauseAction& pause) {
  auto text = cost_cap::enforce_and_track(project, session_id, event, pid, pause);
  return Paused{session_id, text.value_or(event.message()), event.session_usd, event.day_usd};
}

GuardOutcome context_outcome(const usage::UsageSnapshot& snapshot) {
  if (snapshot.level == usage::ContextLevel::High || snapshot.level == usage::ContextLevel::Critical) {
    return ContextPressure{snapshot.session_id, snapshot.level};
  }
  return Quiet{};
}

// `candidates` are the sessions the process may own, newest first; one
// in the usual case. Every candidate's spend is recorded, so the project's
// day total misses none of them. A stop that follows from one session (its
// cap, or a spend that cannot be priced) applies only when it holds for
// every candidate: otherwise the process could be paused for another
// chat's session. The day cap belongs to the whole project and applies
// either way.
GuardOutcome check_spend(const fs::path& project, const std::vector<usage::UsageSnapshot>& candidates,
                         const cost_cap::CapConfig& caps, std::uint32_t pid, const PauseAction& pause) {
  std::vector<SpendCheck> checks;
  std::optional<double> day_total;
  for (const usage::UsageSnapshot& snapshot : candidates) {
    checks.push_back(price_and_record(project, snapshot));
    if (checks.back().day_total) day_total = checks.back().day_total;
  }

  auto within =
      std::find_if(checks.begin(), checks.end(), [&](const SpendCheck& check) { return !check.stops_alone(caps); });
  if (within == checks.end()) {
    const SpendCheck& own = checks.front();
    const std::string& session_id = own.snapshot->session_id;
    if (own.reason) return degraded(project, session_id, *own.reason, caps.session_cap_usd, pid, pause);
    return pause_for(project, session_id, PauseEvent{*own.spend, *day_total, caps.session_cap_usd, false}, pid, pause);
  }
  if (*day_total >= caps.day_cap_usd) {
    return pause_for(project, within->snapshot->session_id,
                     PauseEvent{*within->spend, *day_total, caps.day_cap_usd, true}, pid, pause);
  }
  return context_outcome(*within->snapshot);
}

// The sessions of the agent in the project that the process may have
// written: the newest, and any other written since the process started.
// A newest session older than the process is not its own. When the start
// time cannot be read, the newest session stands alone.
std::vector<model::SessionRef> sessions_of_process(model::AgentName agent, const model::AgentInstall& install,
                                                   const fs::path& project, std::uint32_t pid) {
  auto newest = adapters::latest_session(agent, install, project);
  if (!newest) return {};
  auto started = cost_cap::inspect_process(pid).started_at;
  if (!started) return {*newest};
  if (newest->updated_at < *started) return {};

  std::vector<model::SessionRef> others;
  if (auto listed = adapters::inventory::workspace_sessions(agent, install, project)) {
    for (model::SessionRef& session : *listed) {
      if (session.updated_at >= *started && !(session.id == newest->id && session.native_path == newest->native_path)) {
        others.push_back(std::move(session));
      }
    }
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  others.insert(others.begin(), std::move(*newest));
  return others;
}

}  // namespace

double session_cost(const usage::UsageSnapshot& snapshot, const cost_cap::PriceQuote& price) {
  std::uint64_t uncached = snapshot.input_tokens;
  if (snapshot.input_includes_cache_read()) {
    uncached =
        snapshot.input_tokens > snapshot.cache_read_tokens ? snapshot.input_tokens - snapshot.cache_read_tokens : 0;
  }
  auto tokens = [](std::uint64_t count) { return static_cast<double>(count); };
  return price.input_per_mtok * (tokens(uncached) + tokens(snapshot.cache_creation_tokens)) / 1000000.0 +
         price.output_per_mtok * tokens(snapshot.output_tokens) / 1000000.0 +
         price.cached_per_mtok * tokens(snapshot.cache_read_tokens) / 1000000.0;
}

std::optional<GuardOutcome> poll(model::AgentName agent, const fs::path& project, std::uint32_t pid) {
  auto install = adapters::install::detect_capped(agent, std::nullopt);
  if (!install) return std::nullopt;
  std::vector<usage::UsageSnapshot> snapshots;
  for (const model::SessionRef& session : sessions_of_process(agent, *install, project, pid)) {
    if (auto snapshot = usage::snapshot(agent, *install, session)) snapshots.push_back(std::move(*snapshot));
  }
  if (snapshots.empty()) return std::nullopt;
  return check_spend(project, snapshots, cost_cap::load_cap_config(), pid, cost_cap::send_sigstop);
}

GuardOutcome guard(const fs::path& project, const usage::UsageSnapshot& snapshot, const cost_cap::CapConfig& caps,
                   std::uint32_t pid, const PauseAction& pause) {
  return check_spend(project, {snapshot}, caps, pid, pause);
}

Degraded degraded(const fs::path& project, const std::string& session_id, const std::string& reason,
                  double session_cap_usd, std::uint32_t pid, const PauseAction& pause) {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  auto text = cost_cap::enforce_and_track(project, session_id, PauseEvent{kUnknown, kUnknown, session_cap_usd, false},
                                          pid, pause);
  bool paused = !text || text->find("could not deliver") == std::string::npos;
  std::string message =
      "cost guard cannot record spend, run paused: " + reason + ". " + std::string(cost_cap::kPausedNotice);
  return Degraded{session_id, std::move(message), paused};
}

}  // namespace corvandel::cost_guard
