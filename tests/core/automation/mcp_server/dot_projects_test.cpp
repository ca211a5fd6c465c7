/*
 * Tests how a path given by a caller becomes a project dot may work in. known_project resolves the
 * path to the top folder of its git repository, compares that with a KnownProjects list and
 * refuses symlinks. optional_project and required_project read the path from tool arguments and
 * differ only in what they make of a missing one. KnownProjects::gather builds the list from the
 * desktop's data, the task log and the working folder, so its test prepares each of these first.
 */
#include "core/automation/mcp_server/dot_projects/dot_projects.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dot/task_log/task_log.h"
#include "tests/core/automation/mcp_server/tool_fixture.h"

namespace corvandel::mcp_server::dot_projects {
namespace {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;
using nlohmann::json;
using corvandel::testing::write_file;

// Runs the process in another folder while alive.
class InFolder {
 public:
  // The old folder is read in the initialiser list, before the body changes it. The destructor
  // restores it even when an ASSERT leaves the test early, which matters because the working
  // folder belongs to the whole process.
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

class DotProjects : public corvandel::testing::ToolHome {
 protected:
  // An answer as "ok <folder>" or "<code> <message>", for tables.
  static std::string shown(const tl::expected<fs::path, ControlError>& answer) {
    // Folding success, code and message into one string lets a single comparison check all three.
    if (answer) return "ok " + answer->string();
    return std::string(control::protocol::code_name(answer.error().code)) + " " + answer.error().message;
  }
};

// Subfolders and ".." resolve to the repository's top, but a link is refused even though it points
// at a known repository. A repository that is not on the list and a folder outside git are both
// not_found, with different messages.
TEST_F(DotProjects, APathBecomesTheTopFolderOfAKnownRepository) {
  const fs::path known = repository("user/projects/widgets");
  const fs::path unknown = repository("elsewhere");
  const fs::path plain = temp_ / "plain";
  fs::create_directories(known / "src" / "deep");
  fs::create_directories(plain);
  fs::create_symlink(known, temp_ / "link");
  // Written with "~", relative, empty and gone: only what they resolve to counts.
  const KnownProjects projects{{"", "relative/widgets", "/no/such/project", "~/projects/widgets"}};

  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {known.string(), "ok " + known.string()},
           {(known / "src" / "deep").string(), "ok " + known.string()},
           {(known / "src" / ".." / "src").string(), "ok " + known.string()},
           {(temp_ / "link").string(),
            "denied " + (temp_ / "link").string() + " is a symlink; pass the real project path"},
           {unknown.string(),
            "not_found " + unknown.string() + " is not a Corvandel project; open it in Corvandel first"},
           {plain.string(), "not_found " + plain.string() + " is not inside a git repository"},
           {(temp_ / "missing").string(),
            "not_found " + (temp_ / "missing").string() + " is not inside a git repository"},
       }) {
    EXPECT_EQ(shown(known_project(c.path, projects)), c.expected) << c.path;
  }
}

// The state folder is checked as part of known_project, so a project with a link in it is refused
// although it is on the list. The dangling link matters: its target does not exist, so a check
// that follows links would miss it.
TEST_F(DotProjects, ALinkInTheStateFolderIsRefused) {
  const fs::path outside = temp_ / "outside";
  write_file(outside / "memory.md", "- tests: make\n");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string refused;  // relative to the project; "" when accepted
  };
  for (const Case& c : std::vector<Case>{
           {"no state folder", [](const fs::path&) {}, ""},
           {"plain state folder",
            [](const fs::path& root) {
              write_file(root / ".corvandel" / "memory.md", "- style: tabs\n");
              fs::create_directories(root / ".corvandel" / "checkpoints");
            },
            ""},
           {"linked memory file",
            [&](const fs::path& root) {
              write_file(root / ".corvandel" / "config.toml", "");
              fs::create_symlink(outside / "memory.md", root / ".corvandel" / "memory.md");
            },
            ".corvandel/memory.md"},
           {"dangling link",
            [&](const fs::path& root) {
              fs::create_directories(root / ".corvandel");
              fs::create_symlink(temp_ / "nowhere", root / ".corvandel" / "ledger.jsonl");
            },
            ".corvandel/ledger.jsonl"},
           {"linked state folder",
            [&](const fs::path& root) { fs::create_directory_symlink(outside, root / ".corvandel"); }, ".corvandel"},
       }) {
    // Hashing the case name gives each case a repository of its own, so links made for one cannot
    // affect the next.
    const fs::path root = repository("projects/" + std::to_string(std::hash<std::string>{}(c.name)));
    c.arrange(root);
    // The message names the link itself, such as .corvandel/memory.md, and not the file it points
    // to.
    const std::string expected = c.refused.empty() ? "ok " + root.string()
                                                   : "denied " + (root / c.refused).string() +
                                                         " is a symlink; dot only writes inside the project";
    EXPECT_EQ(shown(known_project(root.string(), KnownProjects{{root}})), expected) << c.name;
  }
}

TEST_F(DotProjects, AnEmptyOrMissingProjectIsNoneButRequiredWhereItMust) {
  const fs::path known = repository("widgets");
  const KnownProjects projects{{known}};
  // Arguments that are no object, a missing key, an empty string, a number and a null all count as
  // no project. The optional form succeeds with nullopt on them, while the required form turns the
  // same input into an invalid-parameter error.
  for (const json& arguments : {json(nullptr), json::array({known.string()}), json::object(), json{{"project", ""}},
                                json{{"project", 7}}, json{{"project", nullptr}}}) {
    auto optional = optional_project(arguments, projects);
    ASSERT_TRUE(optional) << arguments;
    EXPECT_EQ(*optional, std::nullopt) << arguments;
    auto required = required_project(arguments, projects);
    ASSERT_FALSE(required) << arguments;
    EXPECT_EQ(required.error(), ControlError::invalid("project is required")) << arguments;
  }
  const json named{{"project", (known / ".").string()}};
  EXPECT_EQ(optional_project(named, projects).value(), std::optional<fs::path>(known));
  EXPECT_EQ(required_project(named, projects).value(), known);
  // The temporary root is a real folder but no repository, so the error has to come from the path
  // lookup. NotFound instead of InvalidParams shows that.
  auto unknown = required_project(json{{"project", temp_.path().string()}}, projects);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound) << "its errors pass through";
}

// The expected order is recent projects, chats, the task log, then the repository of the working
// folder.
TEST_F(DotProjects, GatheringTakesEverySourceInOrderAndSkipsThoseThatFail) {
  const fs::path here = repository("here");
  const fs::path logged = temp_ / "logged";
  fs::create_directories(logged);
  // The repeated and the empty entry must come back unchanged: gather neither removes duplicates
  // nor drops blanks.
  recent({"/recent/one", "/recent/one", ""});
  write_file(app() / "chats" / "c1.json", json{{"id", "c1"}, {"projectPath", "/from/chat"}}.dump());
  {
    // The block closes this log handle before gather runs.
    auto log = dot::task_log::TaskLog::open_default();
    ASSERT_TRUE(log) << log.error().full_message();
    dot::task_log::TaskLine line;
    line.id = "t1";
    line.ts = dot::task_log::now();
    line.project = logged.string();
    line.result = "done";
    ASSERT_TRUE(log->record(line));
  }
  // The trailing "." checks that the working folder is resolved, since the list must hold the
  // plain repository path.
  const InFolder inside(here / ".");
  EXPECT_EQ(KnownProjects::gather().paths,
            (std::vector<fs::path>{"/recent/one", "/recent/one", "", "/from/chat", logged, here}));
  EXPECT_TRUE(known_project(here.string(), KnownProjects::gather())) << "the working repository is known";

  // With a file in place of the chats folder the desktop's list fails as a whole, so the recent
  // projects disappear with the chat's path. The task log and the working repository must still be
  // gathered.
  fs::remove_all(app() / "chats");
  write_file(app() / "chats", "a file where the chats folder should be");
  EXPECT_EQ(KnownProjects::gather().paths, (std::vector<fs::path>{logged, here})) << "the desktop's list failed";
}

}  // namespace
}  // namespace corvandel::mcp_server::dot_projects
