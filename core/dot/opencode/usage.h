// The token usage of an OpenCode run: read from OpenCode's own session
// database when it holds the run's session, else summed from the step
// events OpenCode printed on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::dot::opencode::usage {

enum class UsageSource { SessionFile, Stdout, None };

// "session_file", "stdout" or "none": the word turn records store.
constexpr std::string_view usage_source_word(UsageSource source) {
  switch (source) {
    case UsageSource::SessionFile: return "session_file";
    case UsageSource::Stdout: return "stdout";
    case UsageSource::None: break;
  }
  return "none";
}

// The usage of one model step (a stored assistant message or a printed
// step part).
struct Step {
  std::optional<std::uint64_t> input_tokens;
  // Output plus reasoning tokens; only when both are known.
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  // US dollars.
  std::optional<double> cost;
  // "<providerID>/<id>".
  std::optional<std::string> model;

  bool operator==(const Step&) const = default;
};

// The usage of a whole run: its steps totalled. The cost is kept only when
// the sum is above zero, the model only when every step names the same one.
struct Usage : Step {
  UsageSource source = UsageSource::Stdout;

  bool operator==(const Usage&) const = default;
};

// The usage of a run from its complete standard output (JSON lines), or
// nothing when neither the database nor the output tells it. The database
// is found through this process's environment (store::database).
std::optional<Usage> usage(std::string_view output);

// Token counts (non-negative integers only), cost and model of one step. A
// step whose known token counts are all 0 reports none of them.
Step step(const nlohmann::json& value);

}  // namespace corvandel::dot::opencode::usage
