// The token usage and cost of one agent call, read from the tool's
// captured standard output with one rule set per agent; the turn record's
// token and cost columns come from it.
#pragma once

#include <string_view>

#include "core/agents/model/agent_name.h"
#include "core/dot/turns/turns.h"

namespace corvandel::dot::turn_usage {

// Never fails: output the agent's rules cannot read gives an empty usage
// (every field absent, source None). OpenCode's usage may come from its
// session database (opencode::usage).
turns::TurnUsage parse(model::AgentName agent, std::string_view output);

}  // namespace corvandel::dot::turn_usage
