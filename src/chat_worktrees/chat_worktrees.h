// Chat worktrees: a chat's own git checkout of its project, on a branch of
// its own, so that an agent's edits stay apart until the user keeps or
// drops them. Each is a task worktree record of the workflow store with its
// checkout in the store's folder "chat-worktrees". The commands:
//   chat_worktree_available (project)      → boolean
//   chat_worktree_create    (project, title) → {id, path, branch}
//   chat_worktree_check     (project, id)  → {clean, reason}
//   chat_worktree_remove    (project, id)  → null
// `project` may also be the checkout's own folder for check and remove.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::task_worktrees {
struct TaskWorktree;
}

namespace corvandel::chat_worktrees {

// The sub-folder of the workflow store's folder that holds the checkouts.
inline constexpr const char* kCheckoutsFolder = "chat-worktrees";

struct ChatWorktreeCheck {
  bool clean = false;
  std::optional<std::string> reason;  // none exactly when clean

  bool operator==(const ChatWorktreeCheck&) const = default;
};

// Whether a canonical folder may be a window's project: everything outside
// the workflow store's folder may, and inside it only the checkout of an
// open task worktree; otherwise "That folder is Corvandel's own storage,
// not a project" (or the store's failure). Opens the store: blocking.
tl::expected<void, std::string> workspace_root_allowed(const std::filesystem::path& store_folder,
                                                       const std::filesystem::path& folder);

// Whether the record's checkout is still the one made and holds nothing but
// its commits; the reason when not. Never fails. Runs git: blocking.
ChatWorktreeCheck check(const task_worktrees::TaskWorktree& record);

// The sentence of an error: its own message, without its causes.
std::string text(const Error& error);

// Needs the registered DesktopState.
void register_chat_worktree_commands(shell::CommandTable& table);

}  // namespace corvandel::chat_worktrees
