// The four chat worktree commands. All of them do their git, store and file
// work on the blocking pool; each opens its own store connection.
#include "src/terminals/commands.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"
#include "src/chat_worktrees/chat_worktrees.h"
#include "src/daemon/bridge.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"

namespace corvandel::chat_worktrees {
namespace {

namespace fs = std::filesystem;
using shell::Failure;
using shell::Outcome;
using shell::StateRef;
using shell::WindowPtr;
using state::DesktopState;
using task_worktrees::TaskWorktree;
using workflows::WorkflowStore;

// The failure of create and remove when a record exists but its optional worktree path is empty,
// since neither has a folder to work with then.
constexpr const char* kNoCheckout = "Worktree setup did not create a checkout";

// A top-level folder of a repository with at least one commit; any failure
// (no repository, no commit, no git, the time limit) answers false.
bool available(const fs::path& project) {
  auto repository = source_control::Repository::open(project);
  if (!repository) return false;
  // A freshly initialised repository has a HEAD that names no commit yet, so rev-parse fails and
  // the answer is false. The ^{commit} suffix makes git resolve HEAD to a commit object.
  auto head = repository->run_git({"rev-parse", "--verify", "HEAD^{commit}"}, 10);
  return head && std::move(*head).checked().has_value();
}

// Moves the opened store out to the caller, which owns it for the rest of one command; a failure
// is passed on as its own message without causes.
Outcome<WorkflowStore> open_store(const DesktopState& desktop) {
  auto store = WorkflowStore::open(desktop.workflow_dir);
  if (!store) return Failure(text(store.error()));
  return std::move(*store);
}

Outcome<TaskWorktree> load(WorkflowStore& store, const fs::path& folder, const std::string& id) {
  auto record = task_worktrees::task_worktree(store, folder, id);
  if (!record) return Failure(text(record.error()));
  return std::move(*record);
}

Outcome<nlohmann::ordered_json> create(const DesktopState& desktop, const fs::path& project, const std::string& title) {
  auto store = open_store(desktop);
  if (!store) return Failure(std::move(store).error());
  // The checkouts folder is built from the same workflow folder that open_store opens, so its path
  // lies inside the store's folder, the part that workspace_root_allowed opens only to open task
  // worktrees.
  auto record = task_worktrees::prepare_chat_worktree(*store, project, title, desktop.workflow_dir / kCheckoutsFolder);
  if (!record) return Failure("Could not create a worktree: " + record.error().full_message());
  // A record can come back without a path, so this test must precede the dereference of worktree
  // below.
  if (!record->worktree) return Failure(kNoCheckout);
  return nlohmann::ordered_json{{"id", record->id}, {"path", record->worktree->string()}, {"branch", record->branch}};
}

// A store that cannot be opened or a record that cannot be loaded fails the command, whereas a
// checkout that is not clean is a successful answer carrying its reason.
Outcome<nlohmann::ordered_json> check_command(const DesktopState& desktop, const fs::path& project,
                                              const std::string& id) {
  auto store = open_store(desktop);
  if (!store) return Failure(std::move(store).error());
  auto record = load(*store, project, id);
  if (!record) return Failure(std::move(record).error());
  ChatWorktreeCheck checked = check(*record);
  // The reason field is present even when there is none, as in {"clean": true, "reason": null}.
  return nlohmann::ordered_json{{"clean", checked.clean},
                                {"reason", checked.reason ? nlohmann::ordered_json(*checked.reason) : nullptr}};
}

// Archives the record, found again by its own project folder, while no
// window works in its checkout; the registry stays locked until the store
// has archived or refused.
Outcome<void> archive_with_windows(WorkflowStore& store, state::WindowRegistry& windows, const fs::path& workspace,
                                   const std::string& id, const std::vector<daemon::SessionInfo>& sessions) {
  auto record = load(store, workspace, id);
  if (!record) return Failure(std::move(record).error());
  if (!record->worktree) return Failure(kNoCheckout);
  return windows.while_workspace_closed(*record->worktree, [&]() -> Outcome<void> {
    auto archived = task_worktrees::archive_task_worktree(store, workspace, id, sessions);
    if (!archived) return Failure(text(archived.error()));
    return {};
  });
}

// Archiving comes last: the record and its checkout are confirmed, the calling window is moved out
// if it works there, and the sessions are listed first. A failure at one of these steps returns at
// once, before anything is archived.
Outcome<void> remove_worktree(DesktopState& desktop, state::TerminalManager& window, const fs::path& project,
                              const std::string& id) {
  auto store = open_store(desktop);
  if (!store) return Failure(std::move(store).error());
  auto record = load(*store, project, id);
  if (!record) return Failure(std::move(record).error());
  auto checkout = task_worktrees::retained(*record);
  if (!checkout) return Failure(text(checkout.error()));
  // The calling window goes back to the project so that it does not block
  // its own removal; that stays so even when the removal is refused.
  if (util::same_path(window.cwd(), *checkout)) {
    // This has to precede archive_with_windows, whose registry check covers the calling window
    // too. The record's workspace is used rather than project, which may name the very checkout
    // being left.
    auto moved = window.set_cwd(record->workspace);
    if (!moved) return Failure(std::move(moved).error());
  }
  // Archiving needs the session list, so when it cannot be had the removal stops here rather than
  // going on as if there were no sessions. It is fetched before the registry is locked, which
  // keeps the daemon call out of the locked section.
  auto sessions = desktop_daemon::sessions_from_daemon();
  if (!sessions) return Failure(std::move(sessions).error());
  return archive_with_windows(*store, desktop.windows, record->workspace, id, *sessions);
}

}  // namespace

// The handlers capture their arguments by reference for the pool, so those arguments must stay
// alive until the work there has ended.
void register_chat_worktree_commands(shell::CommandTable& table) {
  // Takes no DesktopState, since the answer comes from git alone and no store is opened.
  shell::add_async(table, "chat_worktree_available", shell::params(shell::app(), shell::path_arg("project")),
                   [](shell::App& app, const std::string& project) -> Outcome<bool> {
                     return terminals::on_blocking_pool(app,
                                                        [&project]() -> Outcome<bool> { return available(project); });
                   });
  shell::add_async(
      table, "chat_worktree_create",
      shell::params(shell::app(), shell::state<DesktopState>(), shell::path_arg("project"),
                    shell::arg<std::string>("title")),
      [](shell::App& app, const StateRef<DesktopState>& desktop, const std::string& project, const std::string& title) {
        return terminals::on_blocking_pool(app, [&] { return create(*desktop, project, title); });
      });
  shell::add_async(
      table, "chat_worktree_check",
      shell::params(shell::app(), shell::state<DesktopState>(), shell::path_arg("project"),
                    shell::arg<std::string>("id")),
      [](shell::App& app, const StateRef<DesktopState>& desktop, const std::string& project, const std::string& id) {
        return terminals::on_blocking_pool(app, [&] { return check_command(*desktop, project, id); });
      });
  shell::add_async(table, "chat_worktree_remove",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::path_arg("project"), shell::arg<std::string>("id")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& project, const std::string& id) -> Outcome<void> {
                     // The window's manager is found before work goes to the pool, so a failure
                     // here leaves the window's folder and the record untouched.
                     auto manager = desktop->manager(*window);
                     if (!manager) return Failure(std::move(manager).error());
                     return terminals::on_blocking_pool(
                         app, [&] { return remove_worktree(*desktop, **manager, project, id); });
                   });
}

}  // namespace corvandel::chat_worktrees
