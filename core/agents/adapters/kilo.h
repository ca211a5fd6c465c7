// Kilo's sessions: an SQLite database like OpenCode's, chosen by KILO_DB
// or "kilo.db" in config_dir. Extraction is OpenCode's (core/agents/adapters/opencode.h).
#pragma once

#include <filesystem>
#include <optional>

#include "core/agents/adapters/inventory.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::kilo {

// The database to read, or none when KILO_DB is ":memory:".
std::optional<std::filesystem::path> database_path(const model::AgentInstall& install);

// The workspace's top-level sessions, newest first, with no seen paths. A
// missing database is an empty inventory; one that cannot be opened fails
// with "could not read Kilo Code session inventory".
[[nodiscard]] Result<inventory::SessionInventory> inventory(const model::AgentInstall& install,
                                                            const std::filesystem::path& workspace);

SessionReader reader();

}  // namespace corvandel::adapters::kilo
