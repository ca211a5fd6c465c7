// What the window shows before an automation is saved or run: the request
// the page proposes, the plain-language description of a definition, and
// the review tokens that bind a confirmation to exactly what was described.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/automation/automations/records.h"
#include "core/base/util/error.h"

namespace corvandel::automations::provider_capability {
struct ProviderCapability;
}

namespace corvandel::desktop_automations {

// A proposed definition: a new one (no id, no version) or an edit of the
// version the user saw.
struct SaveRequest {
  std::optional<std::string> id;
  std::optional<std::int64_t> expected_version;
  automations::AutomationConfig config;
};

// {"id","expectedVersion","config"}, or the same three as an array; any
// other key is refused, naming the three.
[[nodiscard]] Result<SaveRequest> read_save_request(const nlohmann::json& value);

struct Review {
  std::string token;
  std::string description;
};
void to_json(nlohmann::ordered_json& out, const Review& review);

// Tokens: a keyed 64-bit hash as 16 lower-case hexadecimal digits. The key
// is drawn once per process, so a token never outlives the application.
std::string definition_token(const std::filesystem::path& project, const SaveRequest& request);
std::string run_token(const std::filesystem::path& project, std::string_view automation_id, std::int64_t version);
// Compares without leaking by its timing how much of a guess was right.
bool same_token(std::string_view expected, std::string_view presented);

// The description's parts, each a fixed text filled from the definition.
std::string_view permission_note(model::AgentName agent);
std::string trigger_section(const automations::AutomationConfig& config);
std::string command_section(const automations::Execution::Command& command);
std::string task_section(const workflows::TaskRevision& revision,
                         const automations::provider_capability::ProviderCapability& capability);
// Two paragraphs. A run in the project folder itself is told so, since it
// works on the uncommitted files there rather than a fresh checkout.
std::string run_notice(automations::fork_policy::ForkPolicy policy);
// The whole description of a definition that validated, with the section
// of its execution.
std::string description(const std::filesystem::path& project, const automations::AutomationConfig& config,
                        std::string_view execution_section);

}  // namespace corvandel::desktop_automations
