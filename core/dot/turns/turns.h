// Turn records: the lasting account of one model call dot makes for a task
// (a brain call or an agent run), opened with `start` before the call and
// closed after it with the call's usage, cost and outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/dot/opencode/usage.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::run {
struct AgentOutput;
struct TestRun;
}  // namespace corvandel::dot::run

namespace corvandel::dot::turns {

using opencode::usage::UsageSource;

enum class Gate { Passed, Failed, NotRun };
enum class CostSource { Provider, Estimate, Unknown };

// "passed", "failed", "not_run": the stored words.
constexpr std::string_view gate_word(Gate gate) {
  switch (gate) {
    case Gate::Passed: return "passed";
    case Gate::Failed: return "failed";
    case Gate::NotRun: break;
  }
  return "not_run";
}

// "provider", "estimate", "unknown": the stored words.
constexpr std::string_view cost_source_word(CostSource source) {
  switch (source) {
    case CostSource::Provider: return "provider";
    case CostSource::Estimate: return "estimate";
    case CostSource::Unknown: break;
  }
  return "unknown";
}

// The token usage of one call as read from the tool's output; every field
// absent and the source None when nothing was found.
struct TurnUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  // Reported by the tool itself, in millionths of a US dollar.
  std::optional<std::int64_t> cost;
  std::optional<std::string> model;
  UsageSource source = UsageSource::None;

  bool operator==(const TurnUsage&) const = default;
};

// One closed call. The field order is the JSON key order and the column
// order of the `turn` table.
struct TurnRecord {
  std::string id;  // "trn_" + UUID
  std::string job_id;
  std::optional<std::string> task_id;
  std::uint32_t seq = 0;
  std::string role;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t duration_ms = 0;
  model::AgentName engine = model::AgentName::Claude;
  std::string kind;
  routing::Tier tier = routing::Tier::Medium;
  std::string tier_reason;
  std::string model;
  std::optional<std::string> model_reported;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::string usage_source;  // "session_file", "stdout" or "none"
  std::optional<std::int64_t> cost_usd_micros;
  CostSource cost_source = CostSource::Unknown;
  std::optional<std::string> price_ref;
  Gate gate = Gate::NotRun;
  std::optional<std::string> gate_command;
  std::string outcome;  // "done", "failed", "timeout" or "limit"

  // Sets the verdict and command of the test run on this turn's result.
  void gated(const run::TestRun& test);
  // A copy numbered into its report; seq saturates at 4294967295.
  [[nodiscard]] TurnRecord stamped(std::string job_id, std::optional<std::string> task_id,
                                   std::uint64_t seq) &&;

  bool operator==(const TurnRecord&) const = default;
};

// A call in progress. Closing consumes it; one never closed leaves no trace.
class Started {
 public:
  Started(routing::Route route, std::string role);

  [[nodiscard]] TurnRecord finished_with(const TurnUsage& usage, std::string_view outcome) &&;
  // Closes an agent run, its outcome word decided from the output.
  [[nodiscard]] TurnRecord finished(const run::AgentOutput& output) &&;

 private:
  routing::Route route_;
  std::string role_;
  std::chrono::steady_clock::time_point opened_;
  std::int64_t started_at_;
};

[[nodiscard]] Started start(routing::Route route, std::string role);

// The 24 keys in field order, absent values as null.
void to_json(nlohmann::ordered_json& out, const TurnRecord& record);
// Requires the 15 non-optional keys; unknown keys are skipped.
[[nodiscard]] Result<TurnRecord> read_turn_record(const nlohmann::json& value);

}  // namespace corvandel::dot::turns
