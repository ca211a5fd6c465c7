// Whether an agent's installed command-line tool offers the unattended
// launch form that automation runs use: its version and help texts are read
// under tight limits and the options they declare are checked. Hermes has
// no local program; its SSH lane file is checked instead.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::automations::provider_capability {

// The outcome of one check.
struct ProviderCapability {
  std::string checked_at;  // RFC 3339, UTC, when the check ended
  std::string summary;     // the sentence shown to the user
  std::optional<std::string> version;
  bool supported = false;
  model::AgentName agent = model::AgentName::Claude;

  // Fails with the summary when the agent cannot run unattended.
  [[nodiscard]] Result<void> require() const;
};

// What a run needs: the capability, the program that was checked (the ssh
// client for Hermes) and, for Hermes, the folder holding hermes.toml.
struct CheckedProvider {
  ProviderCapability capability;
  std::optional<std::string> executable;
  std::optional<std::filesystem::path> hermes_home;
};

// Finds the agent's program and checks it. Never fails: every problem is an
// unsupported capability with its sentence.
CheckedProvider installed(model::AgentName agent, const std::filesystem::path& working_folder,
                          const std::atomic<bool>& cancel);

using Deadline = std::chrono::steady_clock::time_point;

// Checks a given program (Hermes: the lane of the Corvandel home). Never
// fails.
ProviderCapability inspect(model::AgentName agent, const std::filesystem::path& executable,
                           const std::filesystem::path& working_folder, const std::atomic<bool>& cancel);

// Runs one version or help command without input, with a restricted
// environment and NO_COLOR, within 5 s (15 s under CI) and the deadline;
// returns standard output, a line feed, then standard error.
[[nodiscard]] Result<std::string> capture(const std::filesystem::path& executable,
                                          const std::filesystem::path& working_folder,
                                          const std::vector<std::string>& args, const std::atomic<bool>& cancel,
                                          Deadline deadline);

// Each option the help text declares, with the lines that describe it.
std::map<std::string, std::string> options(std::string_view help);

// Whether `word` is one of the text's runs of ASCII letters, digits, "-"
// and "_".
bool word(std::string_view text, std::string_view word);

}  // namespace corvandel::automations::provider_capability
