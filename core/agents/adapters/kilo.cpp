/*
 * Lists a workspace's root sessions from an SQLite database and leaves extraction to the code
 * shared with OpenCode. The listing settles the database path, opens the file read-only and walks
 * the rows newest first, keeping those whose directory names the workspace.
 */
#include "core/agents/adapters/kilo.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/opencode.h"
#include "core/agents/adapters/shared.h"
#include "core/base/util/env.h"

namespace corvandel::adapters::kilo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSessions =
    "SELECT id, title, time_updated, directory FROM session WHERE parent_id IS NULL ORDER BY time_updated DESC";

}  // namespace

std::optional<fs::path> database_path(const model::AgentInstall& install) {
  // KILO_DB set to an empty string counts as unset and leads to the default file.
  auto chosen = util::env_var("KILO_DB", util::EmptyVar::IsUnset);
  if (!chosen) return install.config_dir / "kilo.db";
  if (*chosen == ":memory:") return std::nullopt;
  fs::path path(*chosen);
  // A relative KILO_DB is taken from config_dir: with config_dir "/h/k", "work.db" gives
  // "/h/k/work.db", while "/tmp/k.db" stays as it is.
  return path.is_absolute() ? path : install.config_dir / path;
}

Result<inventory::SessionInventory> inventory(const model::AgentInstall& install, const fs::path& workspace) {
  inventory::SessionInventory listed;
  auto database = database_path(install);
  struct stat st;
  // Tested before opening, so that an absent file gives an empty inventory and not the open error
  // below.
  if (!database || ::stat(database->c_str(), &st) != 0) return listed;
  auto db = shared::readonly_db(*database);
  if (!db) return fail("could not read Kilo Code session inventory");
  adapters::inventory::WorkspaceMatcher matcher(workspace);
  util::Statement rows = TRY(db->prepare(kSessions));
  while (TRY(rows.step()) == util::StepResult::Row) {
    opencode::SessionRow row = TRY(opencode::read_session_row(rows));
    // The folder is matched here and not in the SQL, since two different texts can name one
    // folder.
    if (row.id.empty() || !matcher.matches(row.directory)) continue;
    listed.sessions.push_back(opencode::session_of_row(std::move(row), workspace, *database));
  }
  return listed;
}

SessionReader reader() {
  SessionReader row;
  row.list = inventory;
  // The statement already orders newest first; the listing keeps it.
  row.shared_order = false;
  row.extract = [](const model::AgentInstall& install, const model::SessionRef& session) -> Result<model::HandoffDoc> {
    return opencode::extract_opencode_like(model::AgentName::Kilo, install, session);
  };
  return row;
}

}  // namespace corvandel::adapters::kilo
