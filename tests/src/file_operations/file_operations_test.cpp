#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/file_operations/commands.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::file_operations {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

const std::string kOwnStorage = "That folder is Corvandel's own storage, not a project";

// Refuses the folder "store" inside the workflow folder, as the workflow
// store does with its own files.
tl::expected<void, std::string> refuse_store(const fs::path& workflow_dir, const fs::path& root) {
  if (root == workflow_dir / "store") return tl::unexpected(kOwnStorage);
  return {};
}

class WorkspaceRoot : public ::testing::Test {
 protected:
  WorkspaceRoot() {
    fs::create_directories(workflow / "store");
    fs::create_directories(project);
    write_file(tmp / "notes.txt", "x");
    fs::create_directory_symlink(project, tmp / "link");
  }
  TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path workflow = base / "workflow";
  fs::path project = base / "project";
};

TEST_F(WorkspaceRoot, AcceptsOnlyAnExistingProjectFolder) {
  const std::string not_root = "Choose a project folder, not the filesystem root";
  struct Case {
    std::string candidate;
    std::string answer;  // the refusal, or the root
    bool ok;
  };
  const std::vector<Case> cases = {
      {project.string(), project.string(), true},
      {(tmp / "link").string(), project.string(), true},
      {(base / "project/../project/.").string(), project.string(), true},
      {"/", not_root, false},
      {"/tmp/..", not_root, false},
      {(tmp / "notes.txt").string(), not_root, false},
      {(tmp / "missing").string(), "Cannot open project: No such file or directory", false},
      {"", "Cannot open project: No such file or directory", false},
      {project.string() + std::string("\0/x", 3), "Cannot open project: file name contained an unexpected NUL byte",
       false},
      {(workflow / "store").string(), kOwnStorage, false},
  };
  for (const Case& test : cases) {
    auto root = validated_workspace_root(workflow, test.candidate, refuse_store);
    if (test.ok) {
      ASSERT_TRUE(root) << test.candidate << ": " << root.error();
      EXPECT_EQ(*root, test.answer) << test.candidate;
    } else {
      ASSERT_FALSE(root) << test.candidate;
      EXPECT_EQ(root.error(), test.answer) << test.candidate;
    }
  }
}

// What set_workspace_root needs of the desktop state, under the name the
// refusals show.
struct DesktopState {
  fs::path workflow_dir;
};

class SetWorkspaceRoot : public WorkspaceRoot {
 protected:
  shell::testing::Harness harness(bool with_state, std::string move_failure = "") {
    shell::CommandTable table;
    register_set_workspace_root<DesktopState>(
        table, refuse_store,
        [this, move_failure](DesktopState&, const shell::WindowPtr& window,
                             const fs::path& root) -> tl::expected<void, std::string> {
          moved.push_back(window->label() + " " + root.string());
          if (!move_failure.empty()) return tl::unexpected(move_failure);
          return {};
        });
    shell::AppBuilder builder;
    if (with_state) builder.manage(std::make_shared<DesktopState>(DesktopState{workflow}));
    return shell::testing::Harness(std::move(table), std::move(builder));
  }
  static json answer_of(json line) {
    line.erase("id");
    return line;
  }
  std::vector<std::string> moved;
};

TEST_F(SetWorkspaceRoot, MovesTheCallingWindowToTheResolvedFolder) {
  auto h = harness(true);
  EXPECT_EQ(answer_of(h.call("set_workspace_root", {{"path", (tmp / "link").string()}})),
            json({{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(moved, std::vector<std::string>{"main " + project.string()});
}

TEST_F(SetWorkspaceRoot, RefusalsChangeNothing) {
  const json not_root = {{"ok", false}, {"error", "Choose a project folder, not the filesystem root"}};
  struct Case {
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{"path", "/"}}, not_root},
      {{{"path", (tmp / "notes.txt").string()}}, not_root},
      {{{"path", (workflow / "store").string()}}, {{"ok", false}, {"error", kOwnStorage}}},
      {json::object(),
       {{"ok", false}, {"error", "invalid args `path` for command `set_workspace_root`: missing required key"}}},
  };
  auto h = harness(true);
  for (const Case& test : cases) EXPECT_EQ(answer_of(h.call("set_workspace_root", test.args)), test.answer) << test.args;
  EXPECT_TRUE(moved.empty());
}

TEST_F(SetWorkspaceRoot, AnswersTheWindowsFailureOrTheMissingState) {
  auto closed = harness(true, "Unknown or closed project window");
  EXPECT_EQ(answer_of(closed.call("set_workspace_root", {{"path", project.string()}})),
            json({{"ok", false}, {"error", "Unknown or closed project window"}}));

  auto bare = harness(false);
  EXPECT_EQ(answer_of(bare.call("set_workspace_root", {{"path", project.string()}})),
            json({{"ok", false}, {"error", "state `DesktopState` not registered for command `set_workspace_root`"}}));
}

}  // namespace
}  // namespace corvandel::file_operations
