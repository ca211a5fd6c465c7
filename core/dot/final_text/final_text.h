// The final answer an agent tool printed, read from its captured standard
// output with one rule set per agent: the text dot's brain replies are
// parsed from and the closing message of an agent's run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agents/model/agent_name.h"

namespace corvandel::dot::final_text {

// The answer, trimmed, or nothing when the output holds none: output that
// looks like JSON the agent's rules cannot read is no answer.
std::optional<std::string> final_text(model::AgentName agent, std::string_view output);

// The text with white space removed from both ends, or nothing when
// nothing is left.
std::optional<std::string> trimmed(std::string_view text);

}  // namespace corvandel::dot::final_text
