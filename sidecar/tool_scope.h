// The tool calls of an agent that joined one project with a join token,
// kept to that project before and after the desktop answers them, as each
// tool's scope in the tool table says: a `project` is the project's folder,
// a chat, a dot task or a maintenance job must be the project's, a `repo`
// is the project's GitHub repository, and a list of the whole workspace is
// cut to the project. A call that reaches outside is refused as if what it
// names did not exist, and the desktop is not asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/control/protocol/protocol.h"
#include "sidecar/control_client.h"

namespace corvandel::sidecar::tool_scope {

struct JoinedProject {
  std::string id;
  std::filesystem::path folder;
  // The top folder of the folder's git repository, when it has one: dot
  // records its tasks under it.
  std::optional<std::filesystem::path> root;
};

// The joined project of a recent project's folder.
JoinedProject joined(std::string id, std::filesystem::path folder);

// One call of the tool, through the desktop's control connection.
[[nodiscard]] control::protocol::CallResult call(const JoinedProject& project, control::protocol::Method tool,
                                                 nlohmann::json arguments, ControlClient& desktop);

}  // namespace corvandel::sidecar::tool_scope
