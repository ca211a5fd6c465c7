// Internal to adapters::install (and its tests): the search table.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/model/agent_name.h"

namespace corvandel::adapters::install {

// Where one agent (not Hermes) is looked for.
struct SearchEntry {
  std::string override_variable;
  std::string name;
  std::vector<std::filesystem::path> locations;
  std::filesystem::path default_config_dir;
  std::chrono::seconds limit;
};

// Computed from the environment and the home folder at each call.
SearchEntry search_entry(model::AgentName agent);

// The agent's probe limit, lowered to the cap when the cap is shorter.
std::chrono::nanoseconds probe_limit(model::AgentName agent, std::optional<std::chrono::nanoseconds> cap);

}  // namespace corvandel::adapters::install
