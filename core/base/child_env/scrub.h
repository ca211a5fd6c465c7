// Internal to the child_env module (and its tests): the scheduler's wider
// allow-list and the block-list by level; no other module uses them.
#pragma once

#include <string_view>

#include "core/base/util/process.h"

namespace corvandel::child_env {

// Each level blocks everything the one before blocks, and more.
enum class ScrubLevel {
  OwnTokens = 0,         // the MCP token and values that are our access keys
  CorvandelSecrets = 1,  // + our own secret-looking variables
  GitHubTokens = 2,      // + GitHub tokens
  AllSecrets = 3,        // + every secret-looking name
};

// As restrict, with the allow-list of the background scheduler's children.
util::Command& restrict_scheduler(util::Command& command);

// Removes from the command the variables of this process the level blocks.
util::Command& scrub(util::Command& command, ScrubLevel level);

bool looks_secret(std::string_view name);
bool is_corvandel_secret(std::string_view name);

}  // namespace corvandel::child_env
