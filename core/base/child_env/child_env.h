// Which of this process's environment variables a child may see: the
// allow-list of the base variables and the names a caller adds, or the
// inherited environment without the secrets a level blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/process.h"

namespace corvandel::child_env {

// Clears the command's environment and passes on only the base list and
// `extra_names` from this process's environment.
util::Command& restrict(util::Command& command, const std::vector<std::string>& extra_names);

// Each level blocks everything the one before blocks, and more.
enum class ScrubLevel {
  OwnTokens = 0,         // the MCP token and values that are our access keys
  CorvandelSecrets = 1,  // + our own secret-looking variables
  GitHubTokens = 2,      // + GitHub tokens
  AllSecrets = 3,        // + every secret-looking name
};

// Removes from the command the variables of this process the level blocks.
util::Command& scrub(util::Command& command, ScrubLevel level);

// The upper-cased name holds a secret marker (TOKEN, SECRET, PASSWORD,
// API_KEY, …).
bool looks_secret(std::string_view name);

}  // namespace corvandel::child_env
