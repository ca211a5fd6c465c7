// The project-folder rule of the program's storage, the cleanliness check
// of a chat worktree, and removal while another window works in the
// checkout, on real git repositories.
#include "src/chat_worktrees/chat_worktrees.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"
#include "src/state/desktop_state.h"
#include "tests/src/entry/desktop_fixture.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::chat_worktrees {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::ScopedEnv;
using corvandel::testing::write_file;
using nlohmann::json;
using task_worktrees::TaskWorktree;

// Compared in full, so that a refusal for the storage rule can be told from one with another
// cause, such as a store that does not open.
constexpr const char* kOwnStorage = "That folder is Corvandel's own storage, not a project";
const ChatWorktreeCheck kClean{true, std::nullopt};
const ChatWorktreeCheck kLeftovers{false, "it has changes, untracked or ignored files"};

// Unwraps a result or throws its message. An exception also works in member initializers and in
// helpers that return a value, where the fatal ASSERT macros cannot be used.
template <class T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  return std::move(*result);
}

// The members depend on each other in the order they are declared: the repository has to exist
// before its path can be made canonical, and the store opens in a folder below that path.
// Reordering them would use a member before it is built.
class ChatWorktreeStore : public ::testing::Test {
 protected:
  // Each call makes a further checkout of the same repository, so a test can hold an open one and
  // an archived one side by side.
  TaskWorktree prepare() {
    return value_of(task_worktrees::prepare_chat_worktree(store, repo.root(), "chat", folder / kCheckoutsFolder));
  }
  // Returns the record as it stands after archiving. The record passed in is not changed, so tests
  // must go on with the returned one.
  TaskWorktree archive(const TaskWorktree& record) {
    return value_of(task_worktrees::archive_task_worktree(store, repo.root(), record.id, {}));
  }
  tl::expected<void, std::string> allowed(const fs::path& candidate) {
    return workspace_root_allowed(folder, candidate);
  }

  GitRepo repo;
  // Resolves symbolic links in the temporary path, so the paths built from it are in canonical
  // form.
  fs::path base = fs::canonical(repo.dir().path());
  fs::path folder = base / "tasks";
  workflows::WorkflowStore store = value_of(workflows::WorkflowStore::open(folder));
};

TEST_F(ChatWorktreeStore, OnlyOpenCheckoutsInsideTheStoreFolderAreProjects) {
  const TaskWorktree open = prepare();
  const TaskWorktree archived = archive(prepare());
  fs::create_directories(*open.worktree / "src");
  fs::create_directories(*archived.worktree);  // a folder made again where the checkout was
  struct Case {
    fs::path candidate;
    bool allowed;
  };
  // Inside the store folder a path passes only if it is itself an open checkout. Parents,
  // subfolders, the database file and a folder put back at an archived checkout's path are
  // refused, while paths outside are not affected.
  const std::vector<Case> cases = {
      {repo.root(), true},
      {base / "tasks-and-more", true},  // a name that only starts like the store's
      {*open.worktree, true},
      {folder, false},
      {folder / kCheckoutsFolder, false},
      {*open.worktree / "src", false},  // only the checkout itself is recorded
      {*archived.worktree, false},
      {folder / "tasks.sqlite3", false},
  };
  for (const Case& c : cases) {
    auto judged = allowed(c.candidate);
    if (c.allowed) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a success.
      EXPECT_TRUE(judged) << c.candidate << ": " << judged.error();
    } else {
      ASSERT_FALSE(judged) << c.candidate;
      EXPECT_EQ(judged.error(), kOwnStorage) << c.candidate;
    }
  }
  // A store folder never made protects nothing.
  EXPECT_TRUE(workspace_root_allowed(base / "never", base / "never" / "x"));
}

TEST_F(ChatWorktreeStore, CorvandelsOwnFoldersAreNeverProjects) {
  const TaskWorktree open = prepare();
  ScopedEnv data("XDG_DATA_HOME", (base / "data").string());
  ScopedEnv state("XDG_STATE_HOME", (base / "state").string());
  // The second path also creates its parent, which is why the parent can be tested below without
  // being listed here.
  for (const char* made : {"home/sub", "data/dev.corvandel.terminal/x", "state/dev.corvandel.terminal"}) {
    fs::create_directories(base / made);
  }
  {
    // The inner block ends this setting before the same variable is set to the store folder
    // further down.
    ScopedEnv home("CORVANDEL_HOME", (base / "home").string());
    for (const char* refused : {"home", "home/sub", "data/dev.corvandel.terminal", "data/dev.corvandel.terminal/x",
                                "state/dev.corvandel.terminal"}) {
      auto judged = allowed(base / refused);
      ASSERT_FALSE(judged) << refused;
      EXPECT_EQ(judged.error(), kOwnStorage) << refused;
    }
    // Only the program's own subfolder of the data folder is refused. The data folder itself,
    // which other programs share, is still allowed.
    EXPECT_TRUE(allowed(base / "data"));
    EXPECT_TRUE(allowed(repo.root()));
  }
  // The store inside the home: its open checkouts stay projects.
  ScopedEnv home("CORVANDEL_HOME", folder.string());
  EXPECT_TRUE(allowed(*open.worktree));
  EXPECT_EQ(allowed(folder / kCheckoutsFolder).error(), kOwnStorage);
}

// When the database cannot be read, nothing can show that a path inside the store is an open
// checkout, so it is refused with a message other than the storage rule's. A path outside does not
// depend on the store and is still allowed.
TEST_F(ChatWorktreeStore, AStoreThatCannotBeOpenedRefuses) {
  const fs::path broken = base / "broken";
  fs::create_directories(broken / "tasks.sqlite3");  // a folder where the database belongs
  auto judged = workspace_root_allowed(broken, broken / "x");
  ASSERT_FALSE(judged);
  EXPECT_NE(judged.error(), kOwnStorage);
  EXPECT_TRUE(workspace_root_allowed(broken, repo.root()));
}

// Every leftover is undone before the next one is made, so each check sees a single cause: an
// edit, then an untracked file, then an ignored one.
TEST_F(ChatWorktreeStore, CleanOnlyWhileTheCheckoutHoldsNothingButItsCommits) {
  const TaskWorktree record = prepare();
  const fs::path checkout = *record.worktree;
  EXPECT_EQ(check(record), kClean);

  write_file(checkout / "tracked.txt", "edited\n");
  EXPECT_EQ(check(record), kLeftovers);
  git_in(checkout, {"checkout", "--", "tracked.txt"});
  write_file(checkout / "new.txt", "x");
  EXPECT_EQ(check(record), kLeftovers);
  fs::remove(checkout / "new.txt");
  // Git reads this exclude file from the main repository for its linked worktrees too, so run.log
  // is ignored in the checkout rather than untracked.
  write_file(repo.root() / ".git/info/exclude", "*.log\n");
  write_file(checkout / "run.log", "x");
  EXPECT_EQ(check(record), kLeftovers) << "ignored files count";
  fs::remove(checkout / "run.log");
  // Work committed on the chat's branch is what the worktree is for.
  write_file(checkout / "tracked.txt", "committed\n");
  git_in(checkout, {"commit", "-qam", "agent"});
  EXPECT_EQ(check(record), kClean);
}

TEST_F(ChatWorktreeStore, ACheckoutNoLongerAsRecordedIsUncleanWithTheReason) {
  TaskWorktree failed = prepare();
  // The record is altered by hand to look like a setup that failed, with no checkout path. The
  // check must answer from the record without reading a path that is not there.
  failed.worktree.reset();
  failed.status = "failed";
  EXPECT_EQ(check(failed), (ChatWorktreeCheck{false, "Worktree setup did not create a checkout"}));
  EXPECT_EQ(check(archive(prepare())),
            (ChatWorktreeCheck{false, "This task worktree is archived; its branch was retained"}));

  const TaskWorktree moved = prepare();
  fs::rename(*moved.worktree, base / "moved");
  ChatWorktreeCheck answer = check(moved);
  EXPECT_FALSE(answer.clean);
  // The expected text comes from retained itself, so the check has to pass on that function's
  // reason rather than word its own.
  EXPECT_EQ(answer.reason, task_worktrees::retained(moved).error().full_message());
}

// The whole desktop in-process, where a second window can be registered.
class ChatWorktreeRemoval : public ::testing::Test {
 protected:
  // The project must be a git repository before the desktop starts on it, and the state can be
  // fetched only once the start has succeeded. A constructor cannot use ASSERT, so a failure is
  // thrown.
  ChatWorktreeRemoval() {
    GitRepo::init(desktop.project());
    if (auto failed = desktop.start()) throw std::runtime_error(*failed);
    state = desktop.app().state<state::DesktopState>();
  }
  json call(const std::string& cmd, const json& args) { return desktop.call(cmd, args); }

  // Declared before the desktop so that the setting is in force when the desktop is built and
  // lasts until after it is destroyed.
  ScopedEnv home{"CORVANDEL_HOME", std::nullopt};
  entry::testing::Desktop desktop;
  std::shared_ptr<state::DesktopState> state;
};

TEST_F(ChatWorktreeRemoval, AnotherWindowInTheCheckoutBlocksItUntilItCloses) {
  const std::string project = desktop.project().string();
  json made = call("chat_worktree_create", {{"project", project}, {"title", "chat"}})["result"];
  const fs::path checkout = made["path"].get<std::string>();
  ASSERT_FALSE(checkout.empty()) << made.dump();
  auto second = state->windows.register_window("second", checkout);
  // Both layers matter: the call must succeed, and the value it returns must be empty.
  ASSERT_TRUE(second && !*second) << "registered";

  const json args = {{"project", project}, {"id", made["id"]}};
  EXPECT_EQ(call("chat_worktree_remove", args)["error"],
            "This checkout still has an open project window. Save its drafts and close that window before archiving "
            "from the original project.");
  EXPECT_TRUE(fs::exists(checkout));
  // The checkout still counts as clean, so the refusal above came from the open window and not
  // from leftovers.
  EXPECT_EQ(call("chat_worktree_check", args)["result"], (json{{"clean", true}, {"reason", nullptr}}));

  // With the window gone, the same arguments that were refused before now remove the checkout.
  state->windows.remove("second");
  json removed = call("chat_worktree_remove", args);
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_FALSE(fs::exists(checkout));
  // The main window's manager still works in the project folder after the removal.
  EXPECT_EQ((*state->manager(*desktop.app().window("main")))->cwd(), desktop.project());
}

}  // namespace
}  // namespace corvandel::chat_worktrees
