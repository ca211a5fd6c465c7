// Internal to the adapters module (and its tests): Hermes as one of the
// agents. The lane becomes a discovery result and command lines, and the
// locally synced copies of its sessions are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/adapters/hermes.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/hermes_config/hermes_config.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::hermes {

using util::shell_quote;

// ssh -t -- <host> <script>: "--" keeps the host from ever being read as
// an option.
std::vector<std::string> ssh_argv(const model::AgentInstall& install, const hermes_config::SshLane& lane,
                                  const std::vector<std::string>& args);

// The valid SSH lane of <config_dir>/hermes.toml; none for any problem.
std::optional<hermes_config::SshLane> lane_for(const std::filesystem::path& config_dir);

// Hermes is usable when the Corvandel home holds a valid lane and an ssh
// client is found. No program is run.
std::optional<model::AgentInstall> detect();

// The prompt is not passed on: the remote side takes none.
std::vector<std::string> new_session_command(const model::AgentInstall& install,
                                             const std::optional<std::string>& prompt);
std::vector<std::string> resume_command(const model::AgentInstall& install, std::string_view session_id,
                                        const std::optional<std::string>& prompt);

// LIST: every session of the synced cache, for any workspace, when the
// cache was synced from the current lane's host.
[[nodiscard]] Result<inventory::SessionInventory> inventory(const model::AgentInstall& install,
                                                            const std::filesystem::path& workspace);

// EXTRACT from the synced transcript; fails only when a transcript exists
// and cannot be read.
[[nodiscard]] Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::hermes
