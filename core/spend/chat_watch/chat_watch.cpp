/*
 * Watches a chat's output for usage limits and turns the cost guard's outcomes into notices. A
 * LimitWatch serves one agent: observe takes the output line by line, and verdict decides at the
 * end, from the exit code, whether the limit it saw counts. record stores a limit in the project's
 * history. Apart from that, check polls the cost guard, and the to_json functions write its two
 * kinds of notice.
 */
#include "core/spend/chat_watch/chat_watch.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/agents/chat/chat.h"
#include "core/base/util/paths.h"
#include "core/spend/cost_guard/cost_guard.h"
#include "core/spend/limit_history/limit_history.h"

namespace corvandel::limit_watch {

namespace {

using model::AgentName;

// Ids known to chat::agent_name come first. Of the rest, "acp:gemini" gives Agy and an unlisted
// "acp:" id gives Hermes; without that prefix there is no detector, and the watch then reports
// nothing.
std::optional<AgentName> detector_agent(std::string_view agent_id) {
  if (auto agent = chat::agent_name(agent_id)) return agent;
  if (!agent_id.starts_with("acp:")) return std::nullopt;
  if (agent_id == "acp:kimi") return AgentName::Kimi;
  if (agent_id == "acp:grok") return AgentName::Grok;
  if (agent_id == "acp:goose") return AgentName::Goose;
  if (agent_id == "acp:gemini") return AgentName::Agy;
  return AgentName::Hermes;
}

}  // namespace

LimitWatch::LimitWatch(std::string_view agent_id) {
  if (auto agent = detector_agent(agent_id)) detector_.emplace(*agent);
}

void LimitWatch::observe(std::string_view line) {
  if (!detector_) return;
  // Counted before feeding, so seen_at_ holds the number of the line that completed the limit,
  // starting at 1.
  ++lines_;
  std::string fed;
  fed.reserve(line.size() + 1);
  fed.append(line).push_back('\n');
  if (auto limit = detector_->feed(fed)) {
    // A later limit replaces an earlier one.
    latest_ = std::move(limit);
    seen_at_ = lines_;
  }
}

std::optional<limits::LimitEvent> LimitWatch::verdict(std::optional<int> code, bool cancelled) && {
  if (cancelled || !latest_) return std::nullopt;
  // A failed or missing exit code confirms the limit at any confidence.
  if (!code || *code != 0) return std::move(latest_);
  const std::uint64_t after = lines_ > seen_at_ ? lines_ - seen_at_ : 0;
  if (latest_->confidence == limits::Confidence::High && after < 4) return std::move(latest_);
  return std::nullopt;
}

void record(const std::filesystem::path& project, std::string_view agent_id,
            const std::optional<std::string>& session_id, const limits::LimitEvent& limit) {
  if (project.empty() || agent_id.starts_with("acp:")) return;
  auto recorded = limit_history::record(project, session_id.value_or("new-chat"), limit);
  // A failed write is only printed, so the caller does not learn of it.
  if (!recorded) {
    std::fprintf(stderr, "Could not record limit for %s: %s\n", std::string(agent_id).c_str(),
                 recorded.error().full_message().c_str());
  }
}

}  // namespace corvandel::limit_watch

namespace corvandel::cost_watch {

void to_json(nlohmann::ordered_json& out, const CostCapPaused& paused) {
  out = nlohmann::ordered_json::object();
  out["runId"] = paused.run_id;
  out["sessionId"] = paused.session_id;
  out["cwd"] = paused.cwd;
  out["message"] = paused.message;
  // An unknown amount is written as null, so the key is present either way.
  out["sessionCostUsd"] = paused.session_cost_usd ? nlohmann::ordered_json(*paused.session_cost_usd) : nullptr;
  out["dayCostUsd"] = paused.day_cost_usd ? nlohmann::ordered_json(*paused.day_cost_usd) : nullptr;
}

void to_json(nlohmann::ordered_json& out, const CostGuardDegraded& degraded) {
  out = nlohmann::ordered_json::object();
  out["runId"] = degraded.run_id;
  out["sessionId"] = degraded.session_id;
  out["cwd"] = degraded.cwd;
  out["message"] = degraded.message;
}

std::optional<Notice> check(model::AgentName agent, const std::filesystem::path& cwd, std::uint32_t pid,
                            const std::string& run_id) {
  std::optional<cost_guard::GuardOutcome> outcome = cost_guard::poll(agent, cwd, pid);
  if (!outcome) return std::nullopt;
  const std::string folder = util::path_text(cwd);
  if (const auto* paused = std::get_if<cost_guard::Paused>(&*outcome)) {
    return CostCapPaused{run_id, paused->session_id, folder, paused->message, paused->session_usd, paused->day_usd};
  }
  if (const auto* degraded = std::get_if<cost_guard::Degraded>(&*outcome)) {
    // A degraded guard that has paused the run is reported as a pause, without amounts.
    if (degraded->paused) {
      return CostCapPaused{run_id, degraded->session_id, folder, degraded->message, std::nullopt, std::nullopt};
    }
    return CostGuardDegraded{run_id, degraded->session_id, folder, degraded->message};
  }
  return std::nullopt;
}

}  // namespace corvandel::cost_watch
