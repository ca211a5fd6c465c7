// The agent's own session behind a task run, and the table that binds runs
// to such sessions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::terminal {
struct TerminalLaunch;
}

namespace corvandel::workflows {

// One confirmed native session of an agent.
struct NativeTaskSession {
  model::AgentName agent = model::AgentName::Claude;
  // The agent's own session id.
  std::string id;
  // The project folder the session belongs to.
  std::filesystem::path cwd;
  // The agent's own file of that session.
  std::filesystem::path native_path;

  // The first broken rule: "Native session belongs to a different provider
  // or project", "Invalid native session identity", "Native session paths
  // must be absolute".
  [[nodiscard]] Result<void> validate(const std::filesystem::path& project, model::AgentName expected_agent) const;
  // Agent and id equal, both paths equal component by component.
  bool same_session(const NativeTaskSession& other) const;
  // A launch that continues exactly this session with its confirmed
  // binding; refused, never replaced by another session, when the session
  // is invalid here or no longer among the agent's sessions.
  [[nodiscard]] Result<terminal::TerminalLaunch> prepare_resume(const std::filesystem::path& project,
                                                                model::AgentName expected_agent,
                                                                model::AgentInstall install) const;
};

// {"agent","id","cwd","nativePath"} in this order.
nlohmann::ordered_json native_session_json(const NativeTaskSession& session);
// An object with exactly the four keys, or an array of the four values.
[[nodiscard]] Result<NativeTaskSession> read_native_session(const nlohmann::json& value);

}  // namespace corvandel::workflows

namespace corvandel::sessions {

// The session of an Exact binding; none for a Fresh or Untracked one, whose
// session is not confirmed.
std::optional<workflows::NativeTaskSession> native_identity(const desktop_handoff::ProviderSessionBinding& binding);

}  // namespace corvandel::sessions
