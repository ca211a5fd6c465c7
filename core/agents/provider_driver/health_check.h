// Provider health: whether one agent tool is ready for unattended and
// engine work, and what the user must do when it is not. The maintenance
// tools hand these reports to agents. Facts are gathered (install, version,
// sign-in, the installed help texts) and judged against the agent's
// capability profile. Nothing here fails: every problem ends as a field or
// a remediation sentence.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/adapters/auth.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/provider_driver/capability.h"
#include "core/agents/provider_driver/driver.h"
#include "core/agents/provider_driver/health.h"

namespace corvandel::provider_driver::health {

struct Probe {
  bool ok = false;
  std::string message;  // one or more sentences for the user
  bool operator==(const Probe&) const = default;
};

struct ProviderHealth {
  model::AgentName agent = model::AgentName::Claude;
  bool installed = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> version;
  std::optional<std::string> version_warning;
  std::optional<bool> authenticated;
  std::optional<std::string> auth_detail;
  std::optional<Probe> automation_probe;
  std::optional<Probe> engine_probe;  // only for agents with a driver
  capability::ProviderProfile profile;
  bool engine_ready = false;
  std::vector<std::string> remediation;

  // For records that leave the machine: the executable path and the
  // sign-in detail may name local files.
  ProviderHealth without_local_paths() const;

  bool operator==(const ProviderHealth&) const = default;
};

// What `assess` judges.
struct Facts {
  std::optional<model::AgentInstall> install;  // none: not installed
  std::optional<adapters::auth::AuthStatus> auth;
  std::optional<Probe> automation_probe;
  std::optional<Probe> engine_probe;
};

// Finds the tool, asks for its sign-in state and, with `probe`, reads its
// help texts; then assesses. Blocking; never fails.
ProviderHealth check(model::AgentName agent, bool probe);

// The judgement alone; runs nothing.
ProviderHealth assess(model::AgentName agent, const Facts& facts);

// Whether the installed tool's help texts declare every option the
// driver's turns use. All help commands share one 20-second budget.
Probe confirm_driver_flags(const ProviderDriver& driver, const std::filesystem::path& executable,
                           const std::filesystem::path& working_folder, const std::atomic<bool>& cancel);

// Keys in declaration order; absent values as null.
void to_json(nlohmann::ordered_json& out, const Probe& probe);
void to_json(nlohmann::ordered_json& out, const ProviderHealth& health);

}  // namespace corvandel::provider_driver::health
