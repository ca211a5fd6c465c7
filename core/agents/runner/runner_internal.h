// Internal to the runner module (and its tests): what its files share and
// no other module uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/hermes_config/hermes_config.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/runner/provider_capability.h"
#include "core/agents/runner/runner.h"
#include "core/base/util/error.h"
#include "core/base/util/process.h"

namespace corvandel::automations::provider_capability {

inline constexpr std::string_view kNoHermesLane =
    "no Hermes SSH lane configured; run `corvandel hermes ssh --host ...`";

// An unsupported capability with the refusal sentence for `message`.
ProviderCapability failed(model::AgentName agent, std::optional<std::string> version, std::string_view message);

// The Hermes lane of hermes.toml in `folder` and the local ssh client.
CheckedProvider hermes_checked(const std::filesystem::path& folder);

// The checked SSH lane of hermes.toml in `folder`.
[[nodiscard]] Result<hermes_config::SshLane> hermes_lane(const std::filesystem::path& folder);

// The lane of a read hermes.toml (none when there was no file), checked.
[[nodiscard]] Result<hermes_config::SshLane> validate_hermes_lane(
    const std::optional<hermes_config::HermesConfig>& config);

}  // namespace corvandel::automations::provider_capability

namespace corvandel::automations::runner {

// Runs the command in a process group of its own until it ends, the limit
// (from the start) passes, an output stream exceeds kStreamCap, `cancel` is
// set or the hook stops it; with `cancel` set already it starts nothing.
// The whole group is killed whatever the end.
// Only the command's standard streams and process group are changed.
[[nodiscard]] Result<Captured> run_process(util::Command command, std::chrono::nanoseconds limit,
                                           const std::atomic<bool>& cancel, const ProgressHook& observe);

// provider_args, except that Hermes goes over its SSH lane (read from the
// capability's lane folder): the result is then the ssh client's arguments.
[[nodiscard]] Result<std::vector<std::string>> unattended_args(
    model::AgentName agent, const provider_capability::CheckedProvider& capability, const std::string& prompt);

}  // namespace corvandel::automations::runner
