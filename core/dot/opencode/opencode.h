// The OpenCode lane: dot's OpenCode tasks served by an OpenAI-compatible
// endpoint the user configures. OpenCode gets one extra provider for the
// run, defined in OPENCODE_CONFIG_CONTENT, and that provider's model on its
// command line. The API key never passes through this program: the
// provider definition names the variable that holds it, and OpenCode reads
// the variable itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::dot::opencode {

// The configured endpoint (settings opencode.base_url, opencode.api_key_env
// and opencode.model); the model is never empty.
struct Endpoint {
  std::string base_url;
  // The name of the variable holding the endpoint's API key.
  std::string key_variable;
  std::string model;

  bool operator==(const Endpoint&) const = default;
};

// What an OpenCode run on the endpoint needs.
struct Launch {
  // "--standalone", "--model", "corvandel/<model>".
  std::vector<std::string> arguments;
  // The provider definition for OPENCODE_CONFIG_CONTENT: compact JSON with
  // every object's keys in ascending order.
  std::string configuration;

  // The agent command line (the prompt last) with the arguments inserted
  // right before the prompt.
  std::vector<std::string> argv(std::vector<std::string> command_line) const;

  bool operator==(const Launch&) const = default;
};

// The endpoint configured for the dot home (without project settings), or
// nothing while opencode.model is empty.
[[nodiscard]] Result<std::optional<Endpoint>> endpoint(const std::filesystem::path& home);

// The launch of an OpenCode run on the configured endpoint; nothing for
// other agents or while the lane is off. Fails when the settings cannot be
// read or the key variable is unset or empty.
[[nodiscard]] Result<std::optional<Launch>> launch(model::AgentName agent);

// The provider definition of the endpoint.
std::string provider_definition(const Endpoint& endpoint);

}  // namespace corvandel::dot::opencode
