// The driver of Codex's headless turns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/provider_driver/driver.h"
#include "core/agents/runner/runner.h"

namespace corvandel::provider_driver {

class CodexDriver final : public ProviderDriver {
 public:
  model::AgentName agent() const override { return model::AgentName::Codex; }
  // A new turn's session id is only known from the output.
  [[nodiscard]] Result<Invocation> invocation(const DriverRequest& request) const override;
  // Turns off each MCP server the user enabled, read from the tool's own
  // listing (up to 15 s, stopped by `cancel`).
  [[nodiscard]] Result<std::vector<std::string>> configured_args(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& working_folder,
                                                                 const std::atomic<bool>& cancel) const override;
  StructuredSignals parse(std::string_view output) const override;
  std::vector<HelpRequirement> required_help() const override;
};

namespace codex {

// "-c features.<name>=false" for each built-in feature a turn must not use.
std::vector<std::string> feature_overrides();

// Runs `codex ... mcp list --json` bounded; a start failure is the error.
[[nodiscard]] Result<automations::runner::Captured> list_mcp_servers(const std::filesystem::path& executable,
                                                                      const std::filesystem::path& working_folder,
                                                                      const std::atomic<bool>& cancel);

// "-c mcp_servers.<name>.enabled=false" for each enabled server listed.
[[nodiscard]] Result<std::vector<std::string>> mcp_server_overrides(std::string_view listing);

// The message of an error event: "error"."message", "message", or "error"
// itself when it is text.
std::optional<std::string> error_message(const nlohmann::json& event);

// Reads the JSON-lines events of a turn.
StructuredSignals parse(std::string_view output);

}  // namespace codex
}  // namespace corvandel::provider_driver
