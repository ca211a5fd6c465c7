/*
 * Decides which folders a window may open as a project, and whether a chat's checkout holds work
 * that would be lost with it. Folders outside the store are tested against Corvandel's other own
 * folders, and folders inside it against the store's open task worktrees. The check of a record
 * first confirms its checkout and then looks for leftovers.
 */
#include "src/chat_worktrees/chat_worktrees.h"

#include "core/base/util/beneath.h"
#include "core/base/util/paths.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"
#include "src/shell/command_args.h"

namespace corvandel::chat_worktrees {

namespace fs = std::filesystem;
using shell::Failure;

std::string text(const Error& error) { return error.message(); }

tl::expected<void, std::string> workspace_root_allowed(const fs::path& store_folder, const fs::path& folder) {
  auto store_root = util::canonical(store_folder);
  // A store never created holds nothing to protect; the rest of
  // Corvandel's own folders are never projects.
  if (!store_root || !util::starts_with_components(folder, *store_root)) {
    if (auto own = util::refuse_own_folder(folder); !own) return Failure(text(own.error()));
    return {};
  }
  auto store = workflows::WorkflowStore::open(*store_root);
  if (!store) return Failure(text(store.error()));
  auto open = task_worktrees::is_open_task_worktree(*store, folder);
  if (!open) return Failure(text(open.error()));
  if (*open) return {};
  return Failure("That folder is Corvandel's own storage, not a project");
}

// Clean is reached only after both steps succeed, so a checkout that cannot be confirmed or
// examined counts as not clean, with the full error message as the reason.
ChatWorktreeCheck check(const task_worktrees::TaskWorktree& record) {
  auto checkout = task_worktrees::retained(record);
  if (!checkout) return {false, checkout.error().full_message()};
  auto leftovers = task_worktrees::has_leftovers(*checkout);
  if (!leftovers) return {false, leftovers.error().full_message()};
  if (*leftovers) return {false, "it has changes, untracked or ignored files"};
  return {true, std::nullopt};
}

}  // namespace corvandel::chat_worktrees
