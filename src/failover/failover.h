// Which agents are blocked by a provider limit right now, so that the front
// end can offer another agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"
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

// The limits of the project's history still in force at `now`. An empty
// project has none; a relative one is refused.
[[nodiscard]] Result<std::vector<ActiveLimit>> active_limits(std::string_view project, std::uint64_t now);

// failover_active_limits {project}: asynchronous, reads on the blocking
// pool; a failure answers its whole chain of messages.
void register_failover_commands(shell::CommandTable& table);

}  // namespace corvandel::failover
