// Routes LIST, NEWEST and EXTRACT to each agent's reader.
#include <algorithm>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/agy.h"
#include "core/agents/adapters/claude.h"
#include "core/agents/adapters/codex.h"
#include "core/agents/adapters/copilot.h"
#include "core/agents/adapters/goose.h"
#include "core/agents/adapters/grok.h"
#include "core/agents/adapters/hermes_agent.h"
#include "core/agents/adapters/kilo.h"
#include "core/agents/adapters/kimi.h"
#include "core/agents/adapters/muse.h"
#include "core/agents/adapters/opencode.h"
#include "core/agents/adapters/pi.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/adapters/shared.h"

namespace corvandel::adapters {

namespace {

using model::AgentName;
using model::SessionRef;

// One row per agent whose reader is in place. An agent gains its row here
// when its reader file supplies `reader()`.
std::optional<SessionReader> reader_for(AgentName agent) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new agent without a row. A value outside the enumerators falls through to none.
  switch (agent) {
    case AgentName::Claude: return claude::reader();
    case AgentName::Codex: return codex::reader();
    case AgentName::Copilot: return copilot::reader();
    case AgentName::Muse: return muse::reader();
    case AgentName::Grok: return grok::reader();
    case AgentName::OpenCode: return opencode::reader();
    case AgentName::Pi: return pi::reader();
    case AgentName::Goose: return goose::reader();
    case AgentName::Kilo: return kilo::reader();
    case AgentName::Hermes: return hermes::reader();
    case AgentName::Agy: return agy::reader();
    case AgentName::Kimi: return kimi::reader();
  }
  return std::nullopt;
}

// Turns a missing reader into an error for the callers that can report one. latest_session asks
// reader_for directly, since its answer has no room for an error.
Result<SessionReader> require_reader(AgentName agent) {
  if (auto reader = reader_for(agent)) return *reader;
  return fail("no session reader for agent " + model::to_string(agent));
}

}  // namespace

namespace inventory {

Result<SessionInventory> workspace_session_inventory(AgentName agent, const model::AgentInstall& install,
                                                     const std::filesystem::path& workspace) {
  SessionReader reader = TRY(require_reader(agent));
  SessionInventory listed = TRY(reader.list(install, workspace));
  // Readers that clear shared_order, as Grok's does, keep the order in which they listed their
  // sessions.
  if (reader.shared_order) shared::order_sessions(listed.sessions);
  return listed;
}

Result<std::vector<SessionRef>> workspace_sessions(AgentName agent, const model::AgentInstall& install,
                                                   const std::filesystem::path& workspace) {
  // Moves the sessions out of the temporary inventory; its seen paths are dropped.
  return std::move(TRY(workspace_session_inventory(agent, install, workspace)).sessions);
}

}  // namespace inventory

std::optional<SessionRef> latest_session(AgentName agent, const model::AgentInstall& install,
                                         const std::filesystem::path& workspace) {
  auto reader = reader_for(agent);
  if (!reader) return std::nullopt;
  // A reader's own search has the last word: when it finds nothing, the listing below is not
  // tried.
  if (reader->newest != nullptr) return reader->newest(install, workspace);
  auto listed = inventory::workspace_session_inventory(agent, install, workspace);
  // A failed listing looks the same to the caller as a workspace without sessions.
  if (!listed) return std::nullopt;
  return newest_of(listed->sessions);
}

Result<model::HandoffDoc> extract_context(AgentName agent, const model::AgentInstall& install,
                                          const SessionRef& session) {
  SessionReader reader = TRY(require_reader(agent));
  // The session is handed on as it is. Whether it still matches what is on disk is for the reader
  // to check, as Grok's does.
  return reader.extract(install, session);
}

Result<std::vector<model::HandoffMessage>> recent_messages(AgentName agent, const model::AgentInstall& install,
                                                          const SessionRef& session) {
  SessionReader reader = TRY(require_reader(agent));
  // A reader may offer a cheaper way to the last messages, as Copilot's does by reading its log
  // from the end. For the others the whole document is extracted and its messages are moved out,
  // so this path fails whenever extraction does.
  if (reader.recent != nullptr) return reader.recent(install, session);
  return std::move(TRY(reader.extract(install, session)).messages);
}

}  // namespace corvandel::adapters
