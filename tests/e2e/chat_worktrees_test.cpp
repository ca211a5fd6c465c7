// Chat worktrees and set_workspace_root through the command harness, a
// whole process with private HOME, XDG folders and CORVANDEL_HOME, on real
// git repositories: a worktree made, checked, refused while it holds
// changes, removed with its branch kept; the window moved to another folder,
// to an open worktree, never to the program's own storage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/command_harness.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::HarnessOptions;
using corvandel::testing::write_file;
using nlohmann::json;

// The answer for any folder inside the program's home, shared by several checks below.
constexpr const char* kOwnStorage = "That folder is Corvandel's own storage, not a project";
// The refusal given by removal. The check command describes the same state in a shorter reason of
// its own.
constexpr const char* kLeftovers =
    "Worktree has changes, untracked files or ignored files. Preserve or remove them explicitly before archiving";

// Members are built in the order they are declared, and each needs the ones before it: the
// repository gives base and project, which the harness is started with. Moving the harness up
// would start it on paths not yet set.
class ChatWorktrees : public ::testing::Test {
 protected:
  GitRepo repo;
  // Symbolic links are resolved here, because paths the program reports are compared with these as
  // text.
  fs::path base = fs::canonical(repo.dir().path());
  fs::path project = fs::canonical(repo.root());
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, base / "harness",
                                             HarnessOptions{.project = project, .home = base / "home"}};
  fs::path store = base / "home" / "tasks";

  // For tests that expect success; failures go through error_of directly.
  json create(const std::string& title = "Fix the parser") {
    return harness.result_of("chat_worktree_create", {{"project", project.string()}, {"title", title}});
  }
  // The folder is a parameter, so a test can ask from the project, from the checkout or from an
  // unrelated repository.
  json check(const fs::path& folder, const json& id) {
    return harness.result_of("chat_worktree_check", {{"project", folder.string()}, {"id", id}});
  }
  // Returns the whole answer, since some tests expect "ok" and others an error.
  json remove(const fs::path& folder, const json& id) {
    return harness.call("chat_worktree_remove", {{"project", folder.string()}, {"id", id}});
  }
  bool available(const fs::path& folder) {
    return harness.result_of("chat_worktree_available", {{"project", folder.string()}}).get<bool>();
  }
};

// Each folder that is not available gives a plain false, not an error, even when it is missing or
// the path is empty.
TEST_F(ChatWorktrees, AvailableOnlyAtTheTopOfARepositoryWithACommit) {
  // Lies inside the repository but not at its top, which is what the check asks for.
  fs::create_directories(project / "sub");
  fs::create_directories(base / "plain");
  fs::create_directories(base / "empty");
  // A repository without a commit has nothing a worktree could start from.
  git_in(base / "empty", {"init", "-q"});
  EXPECT_TRUE(available(project));
  EXPECT_FALSE(available(project / "sub"));
  EXPECT_FALSE(available(base / "plain"));
  EXPECT_FALSE(available(base / "empty")) << "no commit yet";
  EXPECT_FALSE(available(base / "missing"));
  EXPECT_FALSE(available(""));
}

// Follows one worktree through its whole life; each step relies on the state the one before it
// left.
TEST_F(ChatWorktrees, AWorktreeIsMadeCheckedRefusedWithChangesAndRemovedKeepingItsBranch) {
  json made = create();
  const std::string id = made["id"];
  const fs::path checkout = made["path"].get<std::string>();
  EXPECT_EQ(checkout.parent_path(), store / "chat-worktrees");
  // The branch takes the first 8 characters of the id, so it can be worked out from the id alone.
  EXPECT_EQ(made["branch"], "corvandel/chat/" + id.substr(0, 8));
  EXPECT_EQ(git_in(checkout, {"rev-parse", "--abbrev-ref", "HEAD"}), made["branch"]);
  // The new branch starts at the commit the project is on.
  EXPECT_EQ(git_in(checkout, {"rev-parse", "HEAD"}), repo.head());
  // Keys in their order, reason always written.
  harness.call("chat_worktree_check", {{"project", project.string()}, {"id", id}});
  // Read from the raw line, since a comparison of parsed values would not notice the order of the
  // keys.
  EXPECT_NE(harness.last_line().find(R"("result":{"clean":true,"reason":null})"), std::string::npos)
      << harness.last_line();

  // Found from the checkout's own folder too; another project has no such
  // worktree.
  EXPECT_EQ(check(checkout, id), (json{{"clean", true}, {"reason", nullptr}}));
  // A valid repository of its own, so the refusal is about the id not belonging to it.
  GitRepo other("other");
  EXPECT_EQ(harness.error_of("chat_worktree_check", {{"project", other.root().string()}, {"id", id}}),
            "Isolated task is unavailable in this project");
  EXPECT_EQ(remove(other.root(), id)["error"], "Isolated task is unavailable in this project");

  // An edit makes it unclean, and removal refuses and keeps the checkout.
  write_file(checkout / "tracked.txt", "edited\n");
  const json unclean = {{"clean", false}, {"reason", "it has changes, untracked or ignored files"}};
  EXPECT_EQ(check(project, id), unclean);
  EXPECT_EQ(remove(project, id)["error"], kLeftovers);
  EXPECT_TRUE(fs::exists(checkout / "tracked.txt"));
  // Undoes the edit, so that the ignored file below is the only thing left that can make the
  // worktree unclean.
  git_in(checkout, {"checkout", "--", "tracked.txt"});
  // So does a file git ignores.
  write_file(repo.root() / ".git/info/exclude", "*.log\n");
  // Git status would not show this file, yet removing the checkout would destroy it, so it has to
  // count.
  write_file(checkout / "build.log", "x");
  EXPECT_EQ(check(project, id), unclean);
  fs::remove(checkout / "build.log");

  // Called with the checkout itself as the project, so the command has to find the main repository
  // from the very folder it deletes.
  json removed = remove(checkout, id);
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["result"], nullptr);
  EXPECT_FALSE(fs::exists(checkout));
  // Git puts two spaces before a branch that is checked out nowhere and "+ " before one held by
  // another worktree. The two spaces thus show both that the branch is kept and that the worktree
  // is unregistered.
  EXPECT_EQ(repo.git({"branch", "--list", made["branch"]}), "  " + made["branch"].get<std::string>());
  // The id stays known after removal: the answer says archived, not unavailable.
  EXPECT_EQ(check(project, id),
            (json{{"clean", false}, {"reason", "This task worktree is archived; its branch was retained"}}));
  EXPECT_EQ(remove(project, id)["error"], "This task worktree is archived; its branch was retained");
}

// Both sides of the title limit are tried: 8193 bytes are refused before anything is made, 8192
// pass.
TEST_F(ChatWorktrees, CreationFailuresSayWhy) {
  EXPECT_EQ(
      harness.error_of("chat_worktree_create", {{"project", project.string()}, {"title", std::string(8193, 'x')}}),
      "Could not create a worktree: Run request is limited to 8192 bytes without NUL");
  EXPECT_FALSE(fs::exists(store / "chat-worktrees")) << "nothing was made";
  // The longest title passes.
  EXPECT_EQ(create(std::string(8192, 'x'))["branch"].get<std::string>().rfind("corvandel/chat/", 0), 0u);

  fs::create_directories(base / "plain");
  const std::string plain =
      harness.error_of("chat_worktree_create", {{"project", (base / "plain").string()}, {"title", "t"}});
  // Only the lead is fixed; the reason after it is left open.
  EXPECT_EQ(plain.rfind("Could not create a worktree: ", 0), 0u) << plain;
}

// Input fails at two levels. A missing key, a wrong type or a NUL in a path is refused while the
// arguments are read, whereas a NUL in the title or an unknown id gets that far and is refused by
// the command itself.
TEST_F(ChatWorktrees, BadInputGetsTheArgumentErrorAndChangesNothing) {
  struct Case {
    std::string cmd;
    json args;
    std::string error_start;
  };
  // The length of 2 keeps the NUL in the string. Cut off at the NUL, the path would be the project
  // itself, and the call would succeed on it.
  const std::string nul = project.string() + std::string("\0x", 2);  // would name a shorter folder
  const std::vector<Case> cases = {
      {"chat_worktree_create",
       {{"project", project.string()}},
       "invalid args `title` for command `chat_worktree_create`: missing required key"},
      {"chat_worktree_create",
       {{"project", nul}, {"title", "t"}},
       "invalid args `project` for command `chat_worktree_create`: "},
      {"chat_worktree_create",
       {{"project", project.string()}, {"title", std::string("a\0b", 3)}},
       "Could not create a worktree: Run request is limited to 8192 bytes without NUL"},
      {"chat_worktree_check",
       {{"project", project.string()}, {"id", 7}},
       "invalid args `id` for command `chat_worktree_check`: "},
      {"chat_worktree_remove", {{"id", "x"}}, "invalid args `project` for command `chat_worktree_remove`: missing"},
      {"chat_worktree_available", {{"project", nul}}, "invalid args `project` for command `chat_worktree_available`: "},
      {"chat_worktree_check",
       {{"project", project.string()}, {"id", "not-an-id"}},
       "Isolated task is unavailable in this project"},
  };
  for (const Case& c : cases) {
    const std::string error = harness.error_of(c.cmd, c.args);
    // Compared only as far as the expected start, so entries ending in a colon leave the detail
    // open.
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << c.args.dump();
  }
  // Checked once after all the cases: neither a folder nor a branch may remain from any of them.
  EXPECT_FALSE(fs::exists(store / "chat-worktrees"));
  EXPECT_EQ(repo.git({"branch", "--list", "corvandel/*"}), "");
}

TEST_F(ChatWorktrees, SetWorkspaceRootMovesTheWindowButNotIntoOwnStorage) {
  const std::string not_root = "Choose a project folder, not the filesystem root";
  // Made before the refusals, so that the storage folders exist and are refused for what they are,
  // not for being missing.
  json made = create();
  const fs::path checkout = made["path"].get<std::string>();
  fs::create_directories(base / "next");
  struct Case {
    fs::path path;
    std::string error;
  };
  // A file gets the same answer as the filesystem root; a missing path gets the system's own error
  // text.
  const std::vector<Case> refused = {
      {"/", not_root},
      {project / "tracked.txt", not_root},
      {base / "missing", "Cannot open project: No such file or directory"},
      {store, kOwnStorage},
      {store / "chat-worktrees", kOwnStorage},
  };
  for (const Case& c : refused)
    EXPECT_EQ(harness.error_of("set_workspace_root", {{"path", c.path.string()}}), c.error) << c.path;

  // The preview follows only the window's project: refused anywhere else.
  auto preview = [&](const fs::path& root) {
    // Used as a probe for where the window is, because the call succeeds only for the window's
    // current project.
    return harness.call("preview_set_root", {{"root", root.string()}})["ok"];
  };
  EXPECT_EQ(preview(base / "next"), false);
  EXPECT_EQ(preview(project), true);

  EXPECT_EQ(harness.result_of("set_workspace_root", {{"path", (base / "next").string()}}), nullptr);
  EXPECT_EQ(preview(base / "next"), true);
  // Both sides are checked: the new folder is accepted and the old one no longer is.
  EXPECT_EQ(preview(project), false);

  // An open chat worktree is a project folder. Removed from inside, the
  // window goes back to the project first; after that the folder is storage.
  EXPECT_EQ(harness.result_of("set_workspace_root", {{"path", checkout.string()}}), nullptr);
  EXPECT_EQ(preview(checkout), true);
  // The window's project is the checkout being removed, so it has to move before the folder
  // disappears.
  EXPECT_EQ(remove(project, made["id"])["ok"], true);
  EXPECT_EQ(preview(project), true);
  // Put back as an ordinary folder, so the refusal below cannot come from a missing path: the same
  // path was accepted only while it was an open worktree.
  fs::create_directories(checkout);
  EXPECT_EQ(harness.error_of("set_workspace_root", {{"path", checkout.string()}}), kOwnStorage);
}

}  // namespace
