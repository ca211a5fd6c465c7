// A located agent tool: where its executable is, which version it
// reported, where it keeps its own files and how it was found.
#pragma once

#include <filesystem>
#include <string>

#include "core/agents/model/agent_name.h"

namespace corvandel::model {

struct AgentInstall {
  AgentName agent = AgentName::Claude;
  // The executable to start; for Hermes the SSH client.
  std::filesystem::path path;
  // As the tool reported it, "unknown" when unread; for Hermes "ssh <host>".
  std::string version;
  // "env", "path", "shell-path", "app-bundle", "fallback-dir" or
  // "hermes.toml".
  std::string source;
  // The agent's own configuration and data folder, where the session
  // readers and sign-in checks look; for Hermes the Corvandel home.
  std::filesystem::path config_dir;
};

}  // namespace corvandel::model
