/*
 * Tests the background life of a dot task: taking one of two slots, queueing when both are held,
 * running a pipeline, and leaving a line in the task log and a report file. A fake pipeline holds
 * each task until the test releases its id, which makes the running state observable without real
 * agents. Tests wait until a task has begun, check it, release it and then wait for the task to
 * end. The pipeline setting, the queue and the log are shared state, so the fixture empties them
 * out before the next test. The later tests cover the queue, the placeholder line and the report
 * helpers on their own.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/automation/mcp_server/dot_tasks.h"
#include "core/dot/report/report.h"
#include "core/dot/task_log/task_log.h"
#include "tests/core/automation/mcp_server/fake_pipeline.h"
#include "tests/core/dot/report/report_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::dot_tasks {
namespace {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;
using dot::global::Slot;
using dot::report::Report;
using dot::task_log::TaskLine;
using dot::task_log::TaskLog;
using corvandel::testing::FakePipeline;
using corvandel::testing::TempDir;

// Compared in full, so the wording is part of what callers can rely on. Its "2" has to agree with
// the limit the slot helpers below pass to Slot::acquire.
const std::string kBusy =
    "dot is already running 2 tasks, the most this computer takes at once; poll task_status and try again when one "
    "finishes";

class DotTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_pipeline([this](const dot::TaskRequest& request) { return pipeline_.run(request); });
  }
  // Release must come before the wait, or a task held in the fake pipeline would keep
  // wait_for_tasks from returning. The second loop covers ids that have not begun yet: a queued
  // task may start only during the wait, and its release has to be there already. The pipeline is
  // cleared last because it captures this fixture.
  void TearDown() override {
    for (const std::string& id : pipeline_.began()) pipeline_.release(id);
    for (const std::string& id : released_later_) pipeline_.release(id);
    wait_for_tasks();
    set_pipeline(nullptr);
  }

  // Remembers the id so that TearDown can release the task even if the test stops at a failed
  // ASSERT.
  dot::TaskRequest request(const std::string& id, std::string task = "add a --verbose flag") {
    dot::TaskRequest made;
    made.task = std::move(task);
    made.cwd = "/";
    made.id = id;
    released_later_.push_back(id);
    return made;
  }
  // A wait of zero seconds makes a missing slot fail at once, as an exception that ends the test,
  // instead of stalling it.
  Slot hold_slot() {
    auto slot = Slot::acquire(home_.path(), 2, std::chrono::seconds(0));
    if (!slot) throw std::runtime_error(slot.error().full_message());
    return std::move(*slot);
  }
  // The slot taken here is a temporary and is given back when the expression ends, so asking does
  // not use one up.
  bool slot_free() { return Slot::acquire(home_.path(), 2, std::chrono::seconds(0)).has_value(); }
  // Returns nullopt only when the log has no such line. A log that cannot be opened or read
  // throws, so a storage fault is not mistaken for a missing task.
  std::optional<TaskLine> line(const std::string& id) {
    auto log = TaskLog::open_default();
    if (!log) throw std::runtime_error(log.error().full_message());
    auto got = log->get(id);
    if (!got) throw std::runtime_error(got.error().full_message());
    return *got;
  }
  std::string result_of(const std::string& id) {
    auto got = line(id);
    return got ? got->result : "";
  }

  // home_ has to stay above env_, whose initialiser reads its path; members are built in the order
  // they are declared.
  TempDir home_;
  corvandel::testing::ScopedEnv env_{"CORVANDEL_HOME", home_.path().string()};
  FakePipeline pipeline_;
  std::vector<std::string> released_later_;
  const fs::path project_ = "/work/widgets";
};

// A task without a project is refused too, although it would not keep a slot while running. The
// missing log line shows that a refused start leaves no trace.
TEST_F(DotTasks, BothSlotsHeldRefusesWithBusy) {
  Slot first = hold_slot();
  Slot second = hold_slot();
  for (const auto& project : {std::optional<fs::path>(project_), std::optional<fs::path>()}) {
    auto started = start(home_.path(), request("t-busy"), project);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (ControlError{ErrorCode::Busy, kBusy}));
  }
  EXPECT_FALSE(line("t-busy"));
}

TEST_F(DotTasks, StartAnswersAtOnceAndStoresTheReport) {
  auto started = start(home_.path(), request("t-1"), project_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, nlohmann::json::parse(R"({"task_id": "t-1", "status": "running", "project": "/work/widgets",
                                                "next": "poll task_status with this task_id every 30 seconds"})"));
  // From here until release the task stays inside the pipeline, so the checks below see it running
  // and not by luck of timing.
  pipeline_.wait_began(1);
  EXPECT_EQ(result_of("t-1"), "running");
  EXPECT_FALSE(read_report(home_.path(), "t-1"));
  {
    // The task holds one of the two slots while it runs.
    Slot other = hold_slot();
    // The other slot and the task's own make 2 of 2. The closing brace gives the first back,
    // without which the two acquisitions at the end would fail.
    EXPECT_FALSE(slot_free());
  }
  pipeline_.release("t-1");
  wait_for_tasks();

  auto report = read_report(home_.path(), "t-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, "t-1");
  EXPECT_EQ(report->task_id, "t-1") << "the starter's id is the task id the pipeline stamps";
  struct stat st {};
  ASSERT_EQ(::stat((reports_dir(home_.path()) / "t-1.json").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Slot a = hold_slot();
  Slot b = hold_slot();  // the task gave its slot back
}

TEST_F(DotTasks, WithoutAProjectNoSlotIsHeldWhileTheTaskRuns) {
  for (const std::string id : {"g-1", "g-2"}) {
    auto started = start(home_.path(), request(id), std::nullopt);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE((*started)["project"].is_null());
  }
  // Both tasks must be inside the pipeline before the slots are tried. Both acquisitions then
  // succeed without waiting, which proves that neither running task holds one.
  pipeline_.wait_began(2);
  Slot a = hold_slot();
  Slot b = hold_slot();
}

// The limit applies to the error chain, not to the "failed, " in front. "running the agent: " is
// 19 characters and the x's are 150, so 169 are cut to 160, which leaves 141 x's before the
// marker.
TEST_F(DotTasks, APipelineFailureMarksTheLineFailedAndCutsLongErrors) {
  Error error = Error::msg(std::string(150, 'x')).context("running the agent");
  pipeline_.fail_with(error);
  ASSERT_TRUE(start(home_.path(), request("t-fail"), project_));
  pipeline_.release("t-fail");
  wait_for_tasks();
  const std::string chain = "running the agent: " + std::string(150, 'x');
  EXPECT_EQ(result_of("t-fail"), "failed, " + chain.substr(0, 160) + " …[truncated]");
  EXPECT_FALSE(read_report(home_.path(), "t-fail"));
  // A failed task must give its slot back as a finished one does.
  Slot a = hold_slot();
  Slot b = hold_slot();
}

// start still succeeds here; the missing pipeline shows up only in the task's log line.
TEST_F(DotTasks, WithoutAPipelineTheTaskFails) {
  set_pipeline(nullptr);
  ASSERT_TRUE(start(home_.path(), request("t-none"), project_));
  wait_for_tasks();
  EXPECT_EQ(result_of("t-none"), "failed, dot's pipeline is not available");
}

// With both slots held, three tasks queue up. Each slot that comes free lets exactly the next one
// in: the first reset starts q-1, the second q-2, and q-3 has to wait until q-1 finishes.
TEST_F(DotTasks, QueuedTasksStartInTheOrderTheyCame) {
  std::optional<Slot> first = hold_slot();
  std::optional<Slot> second = hold_slot();
  for (const std::string id : {"q-1", "q-2", "q-3"}) {
    auto outcome = start_or_queue(home_.path(), request(id), project_);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, StartOutcome::Queued);
    EXPECT_EQ(result_of(id), "queued");
  }
  EXPECT_EQ(fifo::queue().entries(), (std::vector<std::string>{"q-1", "q-2", "q-3"}));

  first.reset();
  pipeline_.wait_began(1);
  // Polls because the log line need not have changed from queued to running at the moment the
  // pipeline begins.
  corvandel::testing::wait_until([&] { return result_of("q-1") == "running"; });
  second.reset();
  pipeline_.wait_began(2);
  EXPECT_EQ(result_of("q-3"), "queued");
  pipeline_.release("q-1");
  pipeline_.wait_began(3);
  EXPECT_EQ(pipeline_.began(), (std::vector<std::string>{"q-1", "q-2", "q-3"}));
  EXPECT_TRUE(fifo::queue().entries().empty());
}

TEST_F(DotTasks, StartOrQueueStartsAtOnceWhenASlotIsFree) {
  auto outcome = start_or_queue(home_.path(), request("s-1"), project_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StartOutcome::Started);
  pipeline_.wait_began(1);
  EXPECT_EQ(result_of("s-1"), "running");
  EXPECT_TRUE(fifo::queue().entries().empty());
}

// Quitting with a task running and another queued: the running one's agent
// is ended, and both are recorded interrupted for the next start to show.
// Quitting is for good in a process, so it happens in a child.
TEST_F(DotTasks, StoppingAtExitEndsTheRunningAgentAndRecordsEveryTaskInterrupted) {
  const fs::path agent_pid = home_.path() / "agent.pid";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child runs the whole test again, its own home included, and leaves
  // without the fixture's clean-up.
  const auto leave = [this](int code) {
    // std::_Exit runs no destructors, so the temporary folder is removed by hand. The error_code
    // overload keeps a failed removal from throwing and hiding the exit code.
    std::error_code ignored;
    fs::remove_all(home_.path(), ignored);
    std::_Exit(code);
  };
  // The shell writes its process id and then execs sleep, which keeps that id, so the later check
  // looks at the sleeping agent itself. The file must be non-empty before it is read, as it exists
  // before the id is in it. The held slot and t-run fill both places, which forces t-queued into
  // the queue. Exit code 1 means the start failed, 2 that the second task was not queued, and 3
  // that a line was wrong or the agent outlived stop_tasks.
  EXPECT_EXIT(
      {
        set_pipeline([&](const dot::TaskRequest&) -> Result<Report> {
          util::Command agent("/bin/sh");
          agent.arg("-c").arg("echo $$ > '" + agent_pid.string() + "'; exec sleep 1000").process_group(0);
          agent.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
          const std::atomic<bool> never{false};
          TRY(automations::runner::run_process_with_input(std::move(agent), std::nullopt, testing::kUnhurried, never,
                                                          automations::runner::no_progress()));
          return fail("the agent stopped");
        });
        Slot held = hold_slot();
        if (!start(home_.path(), request("t-run"), project_)) leave(1);
        corvandel::testing::wait_until([&] { return fs::exists(agent_pid) && fs::file_size(agent_pid) > 0; });
        const pid_t agent = std::stoi(corvandel::testing::read_file(agent_pid));
        auto queued = start_or_queue(home_.path(), request("t-queued"), project_);
        if (!queued || *queued != StartOutcome::Queued) leave(2);
        stop_tasks();
        const std::string interrupted = "interrupted, Corvandel quit before this task finished";
        const bool recorded = result_of("t-run") == interrupted && result_of("t-queued") == interrupted;
        leave(recorded && !corvandel::testing::process_alive(agent) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Fifo, LeaveDropsEveryEntryOfTheIdAndKeepsTheOrder) {
  fifo::Fifo queue;
  for (const std::string id : {"a", "b", "a", "c"}) queue.join(id);
  queue.leave("a");
  EXPECT_EQ(queue.entries(), (std::vector<std::string>{"b", "c"}));
}

// A waiter that gives up must remove its own entry, or it would stay ahead of everyone behind it.
// The message is built from the time limit, hence "0 seconds".
TEST(Fifo, AWaitThatTimesOutLeavesWithTheBusyMessage) {
  TempDir home;
  auto first = Slot::acquire(home.path(), 2, std::chrono::seconds(0));
  auto second = Slot::acquire(home.path(), 2, std::chrono::seconds(0));
  ASSERT_TRUE(first && second);
  fifo::Fifo queue;
  queue.join("w");
  auto slot = queue.wait_turn(home.path(), "w", std::chrono::seconds(0));
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(), "Dot was busy with other tasks for 0 seconds, so this one didn't run. Send it again.");
  EXPECT_TRUE(queue.entries().empty());
}

TEST(Placeholder, Fields) {
  corvandel::testing::ScopedEnv no_home("CORVANDEL_HOME", std::nullopt);
  dot::TaskRequest request;
  // The limit counts bytes after trimming. 158 a's and one two-byte "é" make exactly 160, so the
  // second "é" is cut off whole; counted in characters, both would have fitted.
  request.task = "  \t" + std::string(158, 'a') + "éé tail  \n";
  // Taken before the call, so the time stamp can be checked without a fixed clock.
  const std::int64_t before = dot::task_log::now();
  TaskLine line = placeholder(request, "t-9", fs::path("/work/widgets"));
  EXPECT_EQ(line.id, "t-9");
  EXPECT_GE(line.ts, before);
  EXPECT_EQ(line.project, "/work/widgets");
  EXPECT_EQ(line.agent, "pending");
  EXPECT_EQ(line.task, std::string(158, 'a') + "é …[truncated]");
  EXPECT_EQ(line.result, "running");
  EXPECT_EQ(line.links, "");
  EXPECT_EQ(line.worktree, "");
  EXPECT_FALSE(line.pinned);

  request.task = " short task ";
  request.agent = model::AgentName::Codex;
  line = placeholder(request, "", std::nullopt);
  EXPECT_EQ(line.id, "");
  EXPECT_EQ(line.project, "");
  EXPECT_EQ(line.agent, "codex");
  EXPECT_EQ(line.task, "short task");
}

// An absent file, JSON that breaks off, valid JSON of another shape and a folder with the right
// name all read as no report. Callers cannot tell them apart.
TEST(ReadReport, MissingOrBrokenFilesGiveNone) {
  TempDir home;
  EXPECT_FALSE(read_report(home.path(), "absent"));
  corvandel::testing::write_file(reports_dir(home.path()) / "broken.json", "{\"id\": ");
  EXPECT_FALSE(read_report(home.path(), "broken"));
  corvandel::testing::write_file(reports_dir(home.path()) / "other.json", "{\"something\": 1}");
  EXPECT_FALSE(read_report(home.path(), "other"));
  fs::create_directories(reports_dir(home.path()) / "folder.json");
  EXPECT_FALSE(read_report(home.path(), "folder"));
}

// The stale file is not even JSON, so finish has to overwrite it without reading it as a report.
// The bytes are compared first, then the report is read back to show that nothing was lost on the
// way.
TEST(Finish, WritesTheReportReplacingAnEarlierOne) {
  TempDir home;
  const fs::path reports = reports_dir(home.path());
  corvandel::testing::write_file(reports / "t-2.json", "stale");
  Report report = dot::report::testing::planned();
  finish(reports, dot::TaskRequest{}, "t-2", report);
  EXPECT_EQ(corvandel::testing::read_file(reports / "t-2.json"), dot::report::to_compact_json(report));
  auto back = read_report(home.path(), "t-2");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, report);
}

// The word ends at a comma or at white space, which includes a no-break space, while a hyphen
// stays in it. Nothing is trimmed first: " running" has an empty first word and so gives
// "unknown".
TEST(StatusWord, FirstWordOfTheResult) {
  struct Case {
    std::string result;
    std::string word;
  } cases[] = {
      {"running", "running"},         {"queued", "queued"},   {"failed, the agent stopped", "failed"},
      {"done 2 files changed", "done"}, {"done\ttests pass", "done"}, {"dry-run, nothing ran", "dry-run"},
      {"", "unknown"},                {" running", "unknown"}, {",failed", "unknown"},
      {"fertig\u00a0ok", "fertig"},    {"ünïcode,x", "ünïcode"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_word(c.result), c.word) << c.result;
}

// The planned report carries two ids, job-7 and task-1. report_value puts the first under "id",
// while dry_run_value answers with the second as "task_id".
TEST(Values, ReportAndDryRun) {
  Report report = dot::report::testing::planned();
  nlohmann::json value = report_value(report);
  EXPECT_EQ(value["id"], "job-7");
  EXPECT_EQ(value["one_line"], report.one_line());
  EXPECT_EQ(value["next_step"], report.next_step());
  EXPECT_TRUE(value["text"].is_string());

  nlohmann::json dry = dry_run_value(report);
  EXPECT_EQ(dry["task_id"], "task-1");
  EXPECT_EQ(dry["status"], "dry_run");
  EXPECT_EQ(dry["project"], "/home/dev/widgets");
  EXPECT_EQ(dry["agent"], "codex");
  EXPECT_EQ(dry["brain"], "claude (haiku, your subscription)");
  EXPECT_EQ(dry["plan"]["done_when"], "the flag prints each step");
}

}  // namespace
}  // namespace corvandel::mcp_server::dot_tasks
