/*
 * Turns the JSON lines printed by an OpenCode run into one usage total. The events are parsed
 * first because they carry the session id needed to look into the database. Stored messages win
 * when they can be read; otherwise the printed finish parts are used, provided the output looks
 * complete. Both sources go through the same step reader and the same totalling, and differ only
 * in the source noted on the result.
 */
#include "core/dot/opencode/usage.h"

#include <limits>
#include <set>
#include <vector>

#include "core/dot/agent_output/agent_output.h"
#include "core/dot/opencode/store.h"

namespace corvandel::dot::opencode::usage {
namespace {

using agent_output::member;
using nlohmann::json;

// Fractions and negative numbers count as unknown, not as zero. The JSON library holds signed and
// unsigned integers as separate kinds, so large unsigned values are read directly and only signed
// ones need the check for a minus.
std::optional<std::uint64_t> tokens(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  // Unsigned addition wraps around, so a sum below an operand shows an overflow: the maximum plus
  // 1 gives 0, and the maximum is returned instead.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void add(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& value) {
  // The total stays unknown until a first known value arrives; 5, unknown and 7 add up to 12.
  if (value) total = saturating_add(total.value_or(0), *value);
}

Usage total(const std::vector<Step>& steps, UsageSource source) {
  Usage out;
  out.source = source;
  std::optional<double> cost;
  bool one_model = true;
  for (const Step& step : steps) {
    add(out.input_tokens, step.input_tokens);
    add(out.output_tokens, step.output_tokens);
    add(out.cache_read_tokens, step.cache_read_tokens);
    add(out.cache_write_tokens, step.cache_write_tokens);
    if (step.cost) cost = cost.value_or(0.0) + *step.cost;
    // Once false, this stays false: steps naming "p/a", nothing and "p/a" end without a model. The
    // name from the first step may still be in the result then, which is why it is cleared after
    // the loop.
    if (!step.model || (out.model && *out.model != *step.model)) one_model = false;
    if (one_model) out.model = step.model;
  }
  if (!one_model) out.model.reset();
  if (cost && *cost > 0.0) out.cost = cost;
  return out;
}

std::vector<Step> steps_of(const std::vector<json>& values) {
  std::vector<Step> out;
  out.reserve(values.size());
  for (const json& value : values) out.push_back(step(value));
  return out;
}

// The printed "step_finish" parts, or nothing when the output was cut
// short: no step finished, or a started step never did.
std::optional<std::vector<json>> finished_steps(const std::vector<json>& events) {
  // Parts without a message id share the empty entry, so a start without an id is matched by a
  // finish without one.
  std::set<std::optional<std::string>> started;
  std::set<std::optional<std::string>> finished;
  std::vector<json> parts;
  for (const json& event : events) {
    const json* part = member(&event, "part");
    if (part == nullptr) continue;
    std::optional<std::string> message_id;
    if (const json* id = member(part, "messageID"); id != nullptr && id->is_string()) {
      message_id = id->get<std::string>();
    }
    const json* type = member(&event, "type");
    if (type == nullptr) continue;
    if (*type == "step_finish") {
      finished.insert(message_id);
      parts.push_back(*part);
    } else if (*type == "step_start") {
      started.insert(message_id);
    }
  }
  if (parts.empty()) return std::nullopt;
  for (const auto& id : started) {
    // Starts for m1 and m2 with a finish for m1 alone give nothing, since the sum would leave out
    // m2's tokens.
    if (!finished.contains(id)) return std::nullopt;
  }
  return parts;
}

std::optional<std::string> session_id(const std::vector<json>& events) {
  for (const json& event : events) {
    const json* id = member(&event, "sessionID");
    if (id != nullptr && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Step step(const json& value) {
  const json* counts = member(&value, "tokens");
  const json* cache = member(counts, "cache");
  Step out;
  out.input_tokens = tokens(member(counts, "input"));
  auto output = tokens(member(counts, "output"));
  auto reasoning = tokens(member(counts, "reasoning"));
  // Output 100 and reasoning 20 give 120; with either one unknown the sum would be too low, so it
  // stays unknown.
  if (output && reasoning) out.output_tokens = saturating_add(*output, *reasoning);
  out.cache_read_tokens = tokens(member(cache, "read"));
  out.cache_write_tokens = tokens(member(cache, "write"));
  const bool all_zero = out.input_tokens.value_or(0) == 0 && out.output_tokens.value_or(0) == 0 &&
                        out.cache_read_tokens.value_or(0) == 0 && out.cache_write_tokens.value_or(0) == 0;
  if (all_zero) {
    out.input_tokens.reset();
    out.output_tokens.reset();
    out.cache_read_tokens.reset();
    out.cache_write_tokens.reset();
  }
  out.cost = agent_output::number(member(&value, "cost"));
  const json* model = member(&value, "model");
  const json* provider = member(model, "providerID");
  const json* id = member(model, "id");
  if (provider != nullptr && provider->is_string() && id != nullptr && id->is_string()) {
    out.model = provider->get<std::string>() + "/" + id->get<std::string>();
  }
  return out;
}

std::optional<Usage> usage(std::string_view output) {
  std::vector<json> events;
  for (std::string_view line : agent_output::lines(output)) {
    if (auto event = agent_output::parse(line)) events.push_back(std::move(*event));
  }
  // Each lookup that finds nothing falls through to the printed events below.
  if (auto session = session_id(events)) {
    if (auto database = store::database()) {
      if (auto stored = store::steps(*database, *session)) {
        return total(steps_of(*stored), UsageSource::SessionFile);
      }
    }
  }
  auto parts = finished_steps(events);
  if (!parts) return std::nullopt;
  return total(steps_of(*parts), UsageSource::Stdout);
}

}  // namespace corvandel::dot::opencode::usage
