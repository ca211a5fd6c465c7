// The two watches of a chat run: the limit watch over its output lines,
// which decides whether a provider limit ended the run, and the cost
// watch's check of the run's spend against the caps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"

namespace corvandel::limit_watch {

class LimitWatch {
 public:
  // The detector of the chat agent id: the six chat agents their own,
  // "acp:kimi", "acp:grok", "acp:goose" theirs, "acp:gemini" agy's, any
  // other "acp:" id hermes's, anything else none (nothing is watched).
  explicit LimitWatch(std::string_view agent_id);

  // One output line without its line end.
  void observe(std::string_view line);
  // The limit to report for a run that ended so: none when cancelled;
  // with exit code 0 only a "high" limit seen within the last four lines.
  std::optional<limits::LimitEvent> verdict(std::optional<int> code, bool cancelled) &&;

 private:
  std::optional<limits::LimitDetector> detector_;
  std::optional<limits::LimitEvent> latest_;
  std::uint64_t seen_at_ = 0;
  std::uint64_t lines_ = 0;
};

// Adds the limit to the project's limit history, under "new-chat" without
// a session; nothing for an empty folder or an "acp:" agent. A failure is
// one line on standard error.
void record(const std::filesystem::path& project, std::string_view agent_id,
            const std::optional<std::string>& session_id, const limits::LimitEvent& limit);

}  // namespace corvandel::limit_watch

namespace corvandel::cost_watch {

// Payload of the window event "cost-cap-paused".
struct CostCapPaused {
  std::string run_id;
  std::string session_id;
  std::string cwd;
  std::string message;
  std::optional<double> session_cost_usd;
  std::optional<double> day_cost_usd;
  bool operator==(const CostCapPaused&) const = default;
};

// Payload of the window event "cost-guard-degraded".
struct CostGuardDegraded {
  std::string run_id;
  std::string session_id;
  std::string cwd;
  std::string message;
  bool operator==(const CostGuardDegraded&) const = default;
};

inline constexpr const char* kCostCapPausedEvent = "cost-cap-paused";
inline constexpr const char* kCostGuardDegradedEvent = "cost-guard-degraded";

// {"runId","sessionId","cwd","message","sessionCostUsd","dayCostUsd"} and
// {"runId","sessionId","cwd","message"}.
void to_json(nlohmann::ordered_json& out, const CostCapPaused& paused);
void to_json(nlohmann::ordered_json& out, const CostGuardDegraded& degraded);

using Notice = std::variant<CostCapPaused, CostGuardDegraded>;

// One check of the run's spend through the cost guard; none when there is
// nothing to tell the window.
std::optional<Notice> check(model::AgentName agent, const std::filesystem::path& cwd, std::uint32_t pid,
                            const std::string& run_id);

}  // namespace corvandel::cost_watch
