// Task worktrees: isolated git checkouts, each on a branch of its own, in
// which a chat or a dot run lets an agent work without touching the
// project's own working tree. Every one has exactly one record in the
// workflow store's `task_worktrees` table, from before its checkout exists
// until after the checkout is removed; the branch outlives the checkout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::source_control {
class Repository;
}
namespace corvandel::workflows {
class WorkflowStore;
}
namespace corvandel::daemon {
struct SessionInfo;
}

namespace corvandel::task_worktrees {

inline constexpr std::string_view kBranchPrefix = "corvandel/chat/";

// One task worktree. Its JSON text has these keys in this order, every one
// always written: id, workspace, sourceRevisionId, revisionId, request,
// worktree, branch, baseHead, status, error, createdAt.
struct TaskWorktree {
  std::string id;  // random UUID, lower case
  std::filesystem::path workspace;  // canonical project folder
  std::string source_revision_id;  // "" in records made here
  std::optional<std::string> revision_id;  // none in records made here
  std::string request;  // at most 8192 bytes, no NUL
  std::optional<std::filesystem::path> worktree;  // canonical checkout, once made
  std::string branch;  // kBranchPrefix and the first 8 characters of id
  std::string base_head;  // full commit id of the project's HEAD at creation
  // "preparing", "ready", "failed" or "archived"; any other text reads fine
  // and counts as open.
  std::string status;
  std::optional<std::string> error;  // for "failed": the failure with its causes
  std::uint64_t created_at = 0;  // Unix milliseconds

  bool operator==(const TaskWorktree&) const = default;
};

// Compact JSON; fails when a path is not valid UTF-8.
[[nodiscard]] Result<std::string> record_text(const TaskWorktree& record);
// Keys in any order, unknown keys ignored; revisionId, worktree and error
// may be missing or null. Repeated keys, wrong types, missing required
// keys and trailing text fail.
[[nodiscard]] Result<TaskWorktree> read_record(std::string_view text);

// The canonical folder of the repository's common git directory: the same
// for a linked worktree and its main checkout, another for a clone.
[[nodiscard]] Result<std::filesystem::path> repository_identity(const source_control::Repository& repository);

// --- the store's rows -------------------------------------------------------

// Inserts the record's row or replaces its worktree, status and record;
// the workspace column of an existing row never changes.
[[nodiscard]] Result<void> save_task_tree(workflows::WorkflowStore& store, const TaskWorktree& record);
// The record with the id whose project folder or checkout is `folder`, else
// "Isolated task is unavailable in this project".
[[nodiscard]] Result<TaskWorktree> task_worktree(workflows::WorkflowStore& store, const std::filesystem::path& folder,
                                                 std::string_view id);
// Every record of the folder (as project or checkout), newest first; one
// unreadable record fails the whole listing.
[[nodiscard]] Result<std::vector<TaskWorktree>> task_worktrees(workflows::WorkflowStore& store,
                                                               const std::filesystem::path& folder);
// Whether the folder is the checkout of a record that is not archived.
[[nodiscard]] Result<bool> is_open_task_worktree(workflows::WorkflowStore& store, const std::filesystem::path& folder);

// Records a new worktree ("preparing"), makes its checkout in a new folder
// of `storage` on a new branch at the project's HEAD, and records it again
// as "ready", or as "failed" with the failure, which is then returned.
[[nodiscard]] Result<TaskWorktree> prepare_chat_worktree(workflows::WorkflowStore& store,
                                                         const std::filesystem::path& project, std::string_view request,
                                                         const std::filesystem::path& storage);

// Removes a checkout that nothing uses and that holds nothing, keeping its
// branch, and returns the record marked "archived". `sessions` is the
// terminal daemon's current session list.
[[nodiscard]] Result<TaskWorktree> archive_task_worktree(workflows::WorkflowStore& store,
                                                         const std::filesystem::path& project, std::string_view id,
                                                         std::span<const daemon::SessionInfo> sessions);

// --- one checkout -------------------------------------------------------------

// The checkout's path when it is still the one recorded: not archived,
// made, at its canonical place and no link, of the project's repository,
// listed by it unlocked and on the recorded branch.
[[nodiscard]] Result<std::filesystem::path> retained(const TaskWorktree& record);
// The checkout's status and its diff against the starting commit, as a
// report for the user.
[[nodiscard]] Result<std::string> changes(const TaskWorktree& record);
// Whether the checkout holds changes, untracked files or ignored files.
[[nodiscard]] Result<bool> has_leftovers(const std::filesystem::path& checkout);
// Commits what is staged when the reviewed status revision still holds;
// false when nothing was staged. Fails, keeping the commit, when a commit
// hook changed what was verified.
[[nodiscard]] Result<bool> commit_staged(const std::filesystem::path& checkout, std::string_view message,
                                         std::string_view reviewed_revision);
[[nodiscard]] Result<bool> commit_staged(const source_control::Repository& checkout, std::string_view message,
                                         std::string_view reviewed_revision);
[[nodiscard]] Result<void> ensure_committed_tree_matches(std::string_view staged_tree, std::string_view committed_tree);

}  // namespace corvandel::task_worktrees
