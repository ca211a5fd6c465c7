// When each agent blocked by a provider limit is expected to be free again.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "src/shell/commands.h"

namespace corvandel::usage {

struct LimitForecast {
  model::AgentName agent = model::AgentName::Claude;
  limits::LimitKind kind = limits::LimitKind::UsageLimit;
  std::uint64_t detected_at_unix = 0;
  // The reported reset time, else an hour after detection.
  std::uint64_t resets_at_unix = 0;

  bool operator==(const LimitForecast&) const = default;
};

// {"agent","kind","detectedAtUnix","resetsAtUnix"}.
void to_json(nlohmann::ordered_json& out, const LimitForecast& forecast);

// usage_limit_forecast {cwd}: synchronous; a failure answers its outermost
// message.
void register_limit_forecast(shell::CommandTable& table);

}  // namespace corvandel::usage
