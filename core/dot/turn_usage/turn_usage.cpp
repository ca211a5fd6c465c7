/*
 * Turns an agent's captured output into a TurnUsage, with parse at the end picking one reader per
 * agent. The Claude reader looks for a single result document, the Codex reader adds up events
 * line by line, and the OpenCode reader converts what opencode::usage has already found. An absent
 * count stays absent, except in the Codex sums, where it adds zero. Nothing here keeps state
 * between calls.
 */
#include "core/dot/turn_usage/turn_usage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/dot/agent_output/agent_output.h"
#include "core/dot/opencode/usage.h"

namespace corvandel::dot::turn_usage {
namespace {

using agent_output::count;
using agent_output::member;
using nlohmann::json;
using turns::TurnUsage;
using UsageSource = opencode::usage::UsageSource;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Counts are whatever the tool printed; sums stay in range instead of
// overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // The test is rearranged so that it cannot overflow itself: with b above 0, kMax - b is in
  // range, while a + b might not be.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  // Subtracting a negative b raises the result, so this side is checked against kMax. Negating b
  // and calling saturating_add instead would overflow for b equal to kMin.
  if (b < 0 && a > kMax + b) return kMax;
  if (b > 0 && a < kMin + b) return kMin;
  return a - b;
}

// f64's total order: -0.0 below 0.0.
bool total_less(double a, double b) {
  if (a != b) return a < b;
  return std::signbit(a) && !std::signbit(b);
}

// The one model, or the one that cost the most (the last key among equals).
std::optional<std::string> claude_model(const json* model_usage) {
  if (model_usage == nullptr || !model_usage->is_object() || model_usage->empty()) return std::nullopt;
  std::optional<std::string> chosen;
  double highest = 0.0;
  // nlohmann keeps object keys in ascending order.
  for (const auto& [key, entry] : model_usage->items()) {
    // A model without a readable cost counts as 0 and can still be chosen, for instance when it is
    // the only one.
    double cost = agent_output::number(member(&entry, "costUSD")).value_or(0.0);
    // Not-less rather than greater lets a later key win a tie: costs of 0.2 for a and 0.2 for b
    // choose b. The test on chosen takes the first key even when its cost is below the starting
    // 0.0.
    if (!chosen || !total_less(cost, highest)) {
      chosen = key;
      highest = cost;
    }
  }
  return chosen;
}

// Accepts either one JSON document or a stream with one per line. The stream is read from the end,
// so the last result line wins and earlier ones are ignored.
std::optional<json> claude_document(std::string_view output) {
  if (auto document = agent_output::parse(agent_output::trim(output))) return document;
  auto lines = agent_output::lines(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto value = agent_output::parse(*line);
    const json* type = value ? member(&*value, "type") : nullptr;
    if (type != nullptr && *type == "result") return value;
  }
  return std::nullopt;
}

TurnUsage claude(std::string_view output) {
  auto document = claude_document(output);
  if (!document) return {};
  // This is null when the document has no usage, and the lookups below are then made on that null
  // pointer, so member and count have to accept one.
  const json* usage = member(&*document, "usage");
  TurnUsage out;
  out.input_tokens = count(member(usage, "input_tokens"));
  out.output_tokens = count(member(usage, "output_tokens"));
  out.cache_read_tokens = count(member(usage, "cache_read_input_tokens"));
  out.cache_write_tokens = count(member(usage, "cache_creation_input_tokens"));
  if (auto dollars = agent_output::number(member(&*document, "total_cost_usd"))) {
    out.cost = agent_output::dollars_to_micros(*dollars);
  }
  out.model = claude_model(member(&*document, "modelUsage"));
  // Cache counts or a model name alone do not set the source, which then stays None although those
  // fields are filled.
  if (out.input_tokens || out.output_tokens || out.cost) out.source = UsageSource::Stdout;
  return out;
}

// Every "turn.completed" event adds its usage; Codex counts cached input
// inside its input tokens.
TurnUsage codex(std::string_view output) {
  bool found = false;
  std::int64_t input = 0, cached = 0, produced = 0, cache_write = 0;
  for (std::string_view line : agent_output::lines(output)) {
    auto event = agent_output::parse(line);
    const json* type = event ? member(&*event, "type") : nullptr;
    if (type == nullptr || *type != "turn.completed") continue;
    // A completed event without usage still counts as found, so the result then has zeros and
    // source Stdout, not an empty usage.
    found = true;
    const json* usage = member(&*event, "usage");
    input = saturating_add(input, count(member(usage, "input_tokens")).value_or(0));
    cached = saturating_add(cached, count(member(usage, "cached_input_tokens")).value_or(0));
    produced = saturating_add(produced, count(member(usage, "output_tokens")).value_or(0));
    cache_write = saturating_add(cache_write, count(member(usage, "cache_write_input_tokens")).value_or(0));
  }
  if (!found) return {};
  TurnUsage out;
  // With 1000 input tokens of which 800 were cached, 200 are reported as input and 800 as cache
  // reads, so the cached ones are not counted twice. A cached sum above the input gives 0.
  out.input_tokens = std::max<std::int64_t>(saturating_sub(input, cached), 0);
  out.output_tokens = produced;
  out.cache_read_tokens = cached;
  out.cache_write_tokens = cache_write;
  out.source = UsageSource::Stdout;
  return out;
}

// Counts arrive unsigned; one above 9223372036854775807 becomes absent instead of wrapping to a
// negative number.
std::optional<std::int64_t> signed_count(const std::optional<std::uint64_t>& value) {
  if (!value || *value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

TurnUsage opencode_usage(std::string_view output) {
  auto usage = opencode::usage::usage(output);
  if (!usage) return {};
  TurnUsage out;
  out.input_tokens = signed_count(usage->input_tokens);
  out.output_tokens = signed_count(usage->output_tokens);
  out.cache_read_tokens = signed_count(usage->cache_read_tokens);
  out.cache_write_tokens = signed_count(usage->cache_write_tokens);
  if (usage->cost) out.cost = agent_output::dollars_to_micros(*usage->cost);
  out.model = usage->model;
  out.source = usage->source;
  return out;
}

}  // namespace

TurnUsage parse(model::AgentName agent, std::string_view output) {
  switch (agent) {
    case model::AgentName::Claude: return claude(output);
    case model::AgentName::Codex: return codex(output);
    case model::AgentName::OpenCode: return opencode_usage(output);
    default: return {};
  }
}

}  // namespace corvandel::dot::turn_usage
