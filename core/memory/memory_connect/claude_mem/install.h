// The one-click claude-mem install: the prerequisites, then the connect
// plan for claude-mem with its settings and telemetry files in front and
// the telemetry and doctor steps behind, every command carrying
// DO_NOT_TRACK and the note-taking model's key only in its environment,
// applied with backups and a receipt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/claude_mem/claude_mem.h"
#include "core/memory/memory_connect/engine/plan.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/engine/runner.h"

namespace corvandel::memory_connect::claude_mem {

struct InstallRequest {
  ProviderArg provider = ProviderArg::Claude;
  // The note-taking model, for gemini and openrouter.
  std::optional<std::string> model;
  engine::ConnectRoots roots;
  std::vector<std::string> clis;  // canonical CLI ids
  engine::Runner* runner = nullptr;
  secrets::SecretStore* store = nullptr;
  std::optional<std::string> key;
};

[[nodiscard]] Result<engine::Receipt> install(const InstallRequest& request);

}  // namespace corvandel::memory_connect::claude_mem
