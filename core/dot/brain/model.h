// Which model a brain runs: the model the user asked for (CORVANDEL_DOT_MODEL
// or the "brain model" fact of the user memory), a model named for one
// tool, the cheap model of the routing settings, or a free model from the
// tool's own listing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/model/agent_name.h"

namespace corvandel::dot::brain::model {

using AgentName = corvandel::model::AgentName;

// The requested model: `env_value` when it is not blank, else the value of
// the memory's first "brain model" fact; trimmed, and only when it is 1 to
// 120 bytes of ASCII letters, digits and "-" "." "/" ":" "_" not beginning
// with "-". An invalid environment value does not fall back to the fact.
std::optional<std::string> requested_from(const std::optional<std::string>& env_value, std::string_view memory_text);
// requested_from of CORVANDEL_DOT_MODEL and the user memory (unreadable:
// empty).
std::optional<std::string> requested();

// Lower case, "-" and "_" as blanks, white-space runs one blank, trimmed.
std::string normalized(std::string_view key);

// The brain-capable agent named before the reference's first "/".
std::optional<AgentName> named_cli(std::string_view reference);
// The model to pass to `agent` for the reference: none when it names
// another tool; the rest after "agent/" when it names this one (OpenCode
// and Kilo keep "opencode/m" whole, their models are "provider/model");
// the whole reference when it names no tool.
std::optional<std::string> for_agent(AgentName agent, std::string_view reference);
// The agent's cheap-tier model of the routing settings.
std::optional<std::string> routed(AgentName agent);
// pick_free_model of the tool's "models" listing; none when the listing
// cannot be run within the limit.
std::optional<std::string> free_model(const std::filesystem::path& executable, std::chrono::nanoseconds probe_limit);
// The first free model of a listing, preferring an "auto" one; nemotron and
// ling- models are passed over.
std::optional<std::string> pick_free_model(std::string_view listing);

}  // namespace corvandel::dot::brain::model
