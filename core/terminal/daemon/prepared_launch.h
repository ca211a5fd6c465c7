// A terminal launch prepared by the desktop, in the form in which it
// crosses to the daemon, and the checks the daemon runs before trusting it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/terminal/launch.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::daemon {

struct PreparedSessionLaunch {
  // Program first; empty for the default program.
  std::vector<std::string> argv;
  bool default_prog = false;
  // The explicitly set environment entries, by ascending name.
  std::vector<std::pair<std::string, std::string>> env;
  bool resumed = false;
  std::optional<desktop_handoff::ProviderSessionBindingSnapshot> provider;
  std::optional<std::string> initial_prompt;

  // The desktop side: fails when an argument is not valid UTF-8.
  [[nodiscard]] static Result<PreparedSessionLaunch> from_launch(const terminal::TerminalLaunch& launch);
  // The daemon side: checks sizes, the command, the provider binding
  // against the session's target and cwd, and the environment, then builds the
  // launch on the daemon's own environment.
  [[nodiscard]] Result<terminal::TerminalLaunch> into_launch(const SessionSpec& session_spec) &&;
};

// The daemon's size limits on a prepared launch (arguments, environment
// entries, written size): "Prepared launch exceeds its size limit".
[[nodiscard]] Result<void> check_prepared_size(const PreparedSessionLaunch& launch);

// {"argv","defaultProg","env","resumed","provider","initialPrompt"}, absent
// values as null.
[[nodiscard]] Result<nlohmann::ordered_json> prepared_launch_json(const PreparedSessionLaunch& launch);
// Refuses unknown keys; "provider" and "initialPrompt" may be missing.
[[nodiscard]] Result<PreparedSessionLaunch> read_prepared_launch(const nlohmann::json& value);

}  // namespace corvandel::daemon
