// OpenCode's sessions: an SQLite database of its own, read only, and the
// agent's own "export" command. Kilo keeps the same shape of store, so its
// reader (core/agents/adapters/kilo.h) shares the row reading and the extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::adapters::opencode {

// Appends the workspace's sessions from "opencode.db" in config_dir. A
// missing database adds nothing; one that cannot be opened fails with
// "could not read OpenCode session inventory"; any later SQLite error
// aborts with that error.
[[nodiscard]] Result<void> inventory(const model::AgentInstall& install, const std::filesystem::path& workspace,
                                     std::vector<model::SessionRef>& sessions);

// The newest session of that listing, in its own order; none on error.
std::optional<model::SessionRef> latest_opencode(const model::AgentInstall& install,
                                                 const std::filesystem::path& workspace);

// The session's conversation for opencode or kilo: the agent's export
// first, else the messages and then the parts kept in the database.
// Never fails; the fidelity and a note say what was obtained.
model::HandoffDoc extract_opencode_like(model::AgentName agent, const model::AgentInstall& install,
                                        const model::SessionRef& session);

// Exported (or stored) messages as handoff messages; elements that give
// no user or assistant text are skipped.
std::vector<model::HandoffMessage> exported_messages(const nlohmann::json& messages);

// One row of (id, title, time_updated, directory), the columns both
// agents' session statements yield. A NULL id or directory, or a time that
// is not an integer, is a column error.
struct SessionRow {
  std::string id;
  std::optional<std::string> title;
  std::int64_t time_updated = 0;
  std::string directory;
};
[[nodiscard]] Result<SessionRow> read_session_row(const util::Statement& row);

// The row as a reference of the workspace, held in `database`.
model::SessionRef session_of_row(SessionRow row, const std::filesystem::path& workspace,
                                 const std::filesystem::path& database);

SessionReader reader();

}  // namespace corvandel::adapters::opencode
