// Which agents are blocked by a provider limit right now, so that the front
// end can offer another agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "src/shell/commands.h"

namespace corvandel::failover {

struct ActiveLimit {
  model::AgentName agent = model::AgentName::Claude;
  limits::LimitKind kind = limits::LimitKind::UsageLimit;
  std::optional<std::uint64_t> resets_at_unix;  // as the agent reported it
  std::uint64_t detected_at_unix = 0;

  bool operator==(const ActiveLimit&) const = default;
};

// {"agent","kind","resetsAtUnix","detectedAtUnix"}, "resetsAtUnix" null
// when the agent reported no reset time.
void to_json(nlohmann::ordered_json& out, const ActiveLimit& limit);

// failover_active_limits {project}: asynchronous, reads on the blocking
// pool; a failure answers its whole chain of messages.
void register_failover_commands(shell::CommandTable& table);

}  // namespace corvandel::failover
