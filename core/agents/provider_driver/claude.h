// The driver of Claude Code's headless turns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/provider_driver/driver.h"

namespace corvandel::provider_driver {

class ClaudeDriver final : public ProviderDriver {
 public:
  model::AgentName agent() const override { return model::AgentName::Claude; }
  // A new turn gets a fresh session id up front, so it is always known.
  [[nodiscard]] Result<Invocation> invocation(const DriverRequest& request) const override;
  // Claude needs none.
  [[nodiscard]] Result<std::vector<std::string>> configured_args(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& working_folder,
                                                                 const std::atomic<bool>& cancel) const override;
  StructuredSignals parse(std::string_view output) const override;
  std::vector<HelpRequirement> required_help() const override;
};

namespace claude {

// The file tools, then "Bash(<command>)" for each allowed command made only
// of plain words; others are left out. Joined with ",".
std::string allowed_tools(const std::vector<std::vector<std::string>>& commands);

// Reads the result object: the whole output when it is one object, else the
// last line holding an object of "type" "result".
StructuredSignals parse(std::string_view output);

// The model with the most output tokens in "modelUsage"; the greatest name
// among equals.
std::optional<std::string> reported_model(const nlohmann::json& result);

}  // namespace claude
}  // namespace corvandel::provider_driver
