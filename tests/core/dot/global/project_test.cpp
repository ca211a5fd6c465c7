/*
 * Checks how a task is tied to a project and handed to a separate worker process. First a request
 * is resolved to a repository root, or to none; then the worker's command line and environment are
 * built, run and read back. Small shell scripts stand in for the worker, so pipes, exit codes and
 * leftover processes are real. The last test covers the message shown when the worker gives no
 * report.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/paths.h"
#include "core/dot/global/global.h"
#include "core/dot/pipeline/task_request.h"
#include "core/dot/report/report.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::global {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;
using corvandel::testing::TempDir;

TaskRequest request_from(fs::path cwd, std::optional<fs::path> project, bool global) {
  TaskRequest request;
  request.task = "fix it";
  request.cwd = std::move(cwd);
  request.project = std::move(project);
  request.global = global;
  return request;
}

TEST(ProjectRootFor, NamedProjectCwdAndGlobalMode) {
  GitRepo repo;
  const fs::path inside = repo.root() / "src" / "deep";
  fs::create_directories(inside);
  TempDir outside;

  // The order of choice is a named project, then global mode, then the working folder. No root is
  // a valid result for the last two, so it is a success holding nullopt and not an error.
  struct Case {
    std::string name;
    TaskRequest request;
    std::optional<fs::path> root;
  } cases[] = {
      {"a named folder inside a repository", request_from(outside.path(), inside, false), repo.root()},
      {"a named project wins over global", request_from(outside.path(), repo.root(), true), repo.root()},
      {"global ignores the working folder's repository", request_from(inside, std::nullopt, true), std::nullopt},
      {"the working folder's repository", request_from(inside, std::nullopt, false), repo.root()},
      {"a working folder outside any repository", request_from(outside.path(), std::nullopt, false), std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = project_root_for(c.request);
    ASSERT_TRUE(root) << c.name << ": " << root.error().full_message();
    // Comparing presence first guards the double dereference below, which goes through the result
    // and then the optional.
    ASSERT_EQ(root->has_value(), c.root.has_value()) << c.name;
    if (c.root) {
      EXPECT_TRUE(util::same_path(**root, *c.root)) << c.name << ": " << **root;
    }
  }
}

TEST(ProjectRootFor, ANamedFolderOutsideARepositoryFailsWithItsPath) {
  TempDir outside;
  const fs::path named = outside.path() / "plain";
  fs::create_directories(named);
  auto root = project_root_for(request_from(outside.path(), named, false));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().full_message(), named.string() + " is not inside a git repository");
}

TEST(ProjectWorker, CommandLineAndEnvironment) {
  const fs::path exe = "/opt/corvandel/corvandel-desktop";
  const fs::path project = "/work/my project";
  // The task holds its own "--" to show that it travels as a single argument after the separator
  // and is not split. Absent brain and agent leave out both the flag and its value.
  const util::Command plain = project_worker_command(exe, project, "fix -- it", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.program(), exe.string());
  EXPECT_EQ(plain.arguments(),
            (std::vector<std::string>{"do", "--json", "--project", "/work/my project", "--", "fix -- it"}));
  EXPECT_EQ(plain.env_value("CORVANDEL_DOT_MODE"), "project");
  EXPECT_TRUE(plain.inherits_env());
  EXPECT_FALSE(plain.working_dir().has_value());
  // The explicit variables are searched because the command also inherits the parent's
  // environment; without a task id the command itself must not set the variable at all.
  const auto plain_env = plain.explicit_env();
  EXPECT_TRUE(std::none_of(plain_env.begin(), plain_env.end(),
                           [](const auto& pair) { return pair.first == "CORVANDEL_DOT_TASK_ID"; }));

  const util::Command full = project_worker_command(exe, project, "fix it", std::string("codex"),
                                                    std::string("claude"), std::string("run-7"));
  EXPECT_EQ(full.arguments(), (std::vector<std::string>{"do", "--json", "--project", "/work/my project", "--brain",
                                                        "codex", "--agent", "claude", "--", "fix it"}));
  EXPECT_EQ(full.env_value("CORVANDEL_DOT_MODE"), "project");
  EXPECT_EQ(full.env_value("CORVANDEL_DOT_TASK_ID"), "run-7");
}

TEST(ProjectWorker, RunsWithoutInputAndWithBothOutputsCaptured) {
  TempDir dir;
  const fs::path exe = dir / "worker";
  // The script prints each argument followed by a bar, then the mode and task id. The cat copies
  // standard input to the output: with an input left open it would hang, and with text in it the
  // comparison below would fail.
  corvandel::testing::write_script(exe,
                        "printf '%s|' \"$@\"; printf '%s' \"$CORVANDEL_DOT_MODE:$CORVANDEL_DOT_TASK_ID\"\n"
                        "cat\n"
                        "echo 'corvandel: to stderr' >&2\n");
  auto child = util::spawn(project_worker_command(exe, "/p", "t", std::nullopt, std::string("pi"), std::string("id-1")));
  ASSERT_TRUE(child) << child.error().full_message();
  // Both pipes are read to their end before the wait, since a child blocked on a full pipe would
  // not exit.
  auto out = util::read_all(child->stdout_pipe().get());
  auto err = util::read_all(child->stderr_pipe().get());
  auto status = child->wait();
  ASSERT_TRUE(out && err && status);
  EXPECT_EQ(*out, "do|--json|--project|/p|--agent|pi|--|t|project:id-1");
  EXPECT_EQ(*err, "corvandel: to stderr\n");
  EXPECT_EQ(util::exit_code(*status), 0);
}

// The worker printed its report and failed, and a process it started keeps
// its output open: the report comes back, and that process is ended.
TEST(ProjectWorker, TheReportCountsWhenAProcessKeepsTheOutputOpen) {
  TempDir dir;
  report::Report printed;
  printed.id = "child-1";
  printed.task = "fix it";
  printed.project = "/code/app";
  printed.status = report::Status::Failed;
  const fs::path holder = dir / "holder.pid";
  // The background sleep inherits the worker's output, so the pipe stays open after the worker
  // exits with 1. A reader that waited for the end of the output would hang for 600 seconds. The
  // JSON sits in single quotes, so the report's fields must not contain one.
  corvandel::testing::write_script(dir / "worker", "sleep 600 &\necho $! > '" + holder.string() + "'\nprintf '%s\\n' '" +
                                            report::to_compact_json(printed) + "'\nexit 1\n");

  Result<report::Report> read =
      run_worker(project_worker_command(dir / "worker", "/p", "t", std::nullopt, std::nullopt, std::nullopt));

  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, printed);
  corvandel::testing::wait_until_dead(std::stoi(corvandel::testing::read_file(holder)));
}

// The last line that starts with the prefix and a blank, and has text after it, gives the message;
// outer blanks and the carriage return are trimmed. Thus "kept" wins over the empty line below it,
// and a prefix in the middle of a line does not count. With exit code 0 the text is ignored.
TEST(WorkerFailure, TheLastWorkerLineElseTheExitCode) {
  struct Case {
    std::string stderr_text;
    int exit_code;
    std::string message;
  } cases[] = {
      {"corvandel: first\nnoise\ncorvandel: second\nmore noise\n", 1, "second"},
      {"  corvandel:   spaced out  \r\n", 2, "spaced out"},
      {"corvandel: kept\ncorvandel:   \n", 1, "kept"},
      {"corvandel:no blank\nxcorvandel: inside\n", 3, "the project dot failed (exit 3)"},
      {"", 1, "the project dot failed (exit 1)"},
      {"noise", -1, "the project dot failed (exit -1)"},
      {"corvandel: ignored when it exited well", 0, "the project dot returned no report"},
  };
  for (const Case& c : cases) EXPECT_EQ(worker_failure(c.stderr_text, c.exit_code), c.message) << c.stderr_text;
}

}  // namespace
}  // namespace corvandel::dot::global
