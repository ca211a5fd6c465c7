#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "core/base/util/process.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;

constexpr int kRounds = 25;

struct WorkerReport {
  std::vector<std::string> tasks;
  std::vector<std::string> edits;
  std::set<std::string> runs;
};

WorkerReport parse_report(const std::string& output) {
  WorkerReport report;
  std::istringstream lines(output);
  std::string kind, value;
  while (lines >> kind >> value) {
    if (kind == "task") report.tasks.push_back(value);
    if (kind == "edit") {
      report.edits.push_back(value);
      lines >> value;  // the version, checked through the history
    }
    if (kind == "run") report.runs.insert(value);
  }
  return report;
}

util::Child start_worker(const fs::path& store_dir, const fs::path& project, const std::string& name,
                         const std::string& task_id, int exit_code) {
  util::Command command(CORVANDEL_WORKFLOWS_STORE_WORKER);
  command.args({store_dir.string(), project.string(), name, task_id, std::to_string(kRounds),
                std::to_string(exit_code)})
      .stdout_mode(util::Stdio::Piped);
  return util::spawn(command).value();
}

WorkerReport finish_worker(util::Child& child) {
  std::string output = util::read_all(child.stdout_pipe().get()).value();
  EXPECT_EQ(util::exit_code(child.wait().value()), 0) << output;
  return parse_report(output);
}

// What a child says first, up to its first line.
std::string first_line(util::Child& child) {
  std::string line;
  char byte;
  while (::read(child.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

// Another process reads the store without a break, as a window does whose
// many commands each read it: no read of its lasts long, but together they
// never leave the store unread. A save still commits.
TEST(TwoProcesses, ASaveCommitsWhileAnotherProcessNeverStopsReading) {
  TempDir dir;
  const fs::path store_dir = dir / "tasks";
  auto store = open_store(store_dir);
  util::Command command(CORVANDEL_WORKFLOWS_STORE_WORKER);
  command.args({"--keep-reading", store_dir.string()})
      .stdin_mode(util::Stdio::Piped)
      .stdout_mode(util::Stdio::Piped);
  util::Child reader = util::spawn(command).value();
  ASSERT_EQ(first_line(reader), "reading");

  auto saved = store.save(dir / "project", std::nullopt, std::nullopt, sample_config("Saved while read"));
  reader.stdin_pipe().reset();
  EXPECT_EQ(util::exit_code(reader.wait().value()), 0);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_EQ(store.list(dir / "project").value().size(), 1u);
}

// Two real processes save tasks, edit one task and move runs in the same
// store at once: every reported write is there whole, the optimistic check
// serialises the edits without gaps or losses, and each run ends by exactly
// one guarded move.
TEST(TwoProcesses, ShareOneStoreWithoutLosingOrTearingWrites) {
  TempDir dir;
  fs::path store_dir = dir / "tasks";
  fs::path project = dir / "project";
  std::string shared_task;
  {
    auto store = open_store(store_dir);
    shared_task = store.save(project, std::nullopt, std::nullopt, sample_config("Shared")).value().task_id;
  }

  util::Child a = start_worker(store_dir, project, "a", shared_task, 10);
  util::Child b = start_worker(store_dir, project, "b", shared_task, 20);
  WorkerReport reports[] = {finish_worker(a), finish_worker(b)};
  const std::map<std::string, std::pair<std::uint32_t, std::string>> owner_of = [&] {
    std::map<std::string, std::pair<std::uint32_t, std::string>> out;
    for (const auto& id : reports[0].runs) out[id] = {10, "failed by b"};
    for (const auto& id : reports[1].runs) out[id] = {20, "failed by a"};
    return out;
  }();

  auto store = open_store(store_dir);
  std::set<std::string> listed;
  auto latest = store.list(project).value();
  for (const auto& revision : latest) listed.insert(revision.task_id);
  EXPECT_EQ(listed.size(), 1u + 2 * kRounds);
  for (const auto& report : reports) {
    EXPECT_EQ(report.tasks.size(), static_cast<size_t>(kRounds));
    for (const auto& task : report.tasks) EXPECT_EQ(listed.count(task), 1u) << task;
  }

  // Every edit is one version, in one unbroken line from version 1.
  auto history = store.history(project, shared_task).value();
  ASSERT_EQ(history.size(), 1u + 2 * kRounds);
  std::set<std::string> edits(reports[0].edits.begin(), reports[0].edits.end());
  edits.insert(reports[1].edits.begin(), reports[1].edits.end());
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].version, static_cast<std::int64_t>(history.size() - i));
    if (history[i].version > 1) {
      EXPECT_EQ(edits.count(history[i].revision_id), 1u);
    }
  }

  for (const auto& [id, owner] : owner_of) {
    TaskRun run = store.run(project, id).value();
    ASSERT_TRUE(run.finished_at) << id;
    if (run.status == RunStatus::Exited) {
      EXPECT_EQ(run.exit_code, owner.first);
      EXPECT_EQ(run.error, std::nullopt);
    } else {
      EXPECT_EQ(run.status, RunStatus::LaunchFailed);
      EXPECT_EQ(run.error, owner.second);
      EXPECT_EQ(run.exit_code, std::nullopt);
    }
  }
  EXPECT_EQ(count(store.connection(), "task_runs"), 2 * kRounds);
}

}  // namespace
}  // namespace corvandel::workflows::test
