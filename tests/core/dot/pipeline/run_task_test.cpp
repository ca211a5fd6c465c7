/*
 * Checks how run_task_with chooses between running in the current project and global mode, and how
 * a worker's output is turned back into a report. A root function decides the path: with a root
 * the task goes straight to in_project; without one, FakeSteps plays out settings, brain,
 * projects, memory, plan and slot before the work starts. The fake logs the steps in `calls`, can
 * fail at a named one and watches how long the slot is held. The ProjectWorker tests need no fake,
 * since report_from_worker gets plain output, error text and an exit code.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dot/global/global.h"
#include "core/dot/pipeline/pipeline_internal.h"

namespace corvandel::dot::pipeline {
namespace {

namespace fs = std::filesystem;
using Root = std::optional<fs::path>;

// Every step records its name; a step named in `failing` fails with it.
struct FakeSteps {
  std::vector<std::string> calls;
  std::vector<fs::path> projects = {"/code/app", "/code/site"};
  std::string planned_project = "/code/site";
  std::string failing;
  std::optional<TaskRequest> ran_in_project;
  std::vector<std::string> worker_args;
  bool slot_held_during_work = false;
  // Weak on purpose: it watches the slot without keeping it alive. A shared_ptr here would itself
  // hold the slot, and a test could never see it released.
  std::weak_ptr<void> slot;

  Result<void> step(const std::string& name) {
    // The name is recorded before the failure is decided, so a failing step is the last entry in
    // `calls`.
    calls.push_back(name);
    if (failing == name) return fail(name + " failed");
    return {};
  }

  // The id tells the two ways of working apart: "in-process" came from in_project, "child" from
  // the worker.
  report::Report report(const std::string& from) {
    report::Report r;
    r.id = from;
    r.status = report::Status::DryRun;
    return r;
  }

  // The lambdas point back at this object, so it must stay in place and outlive the steps made
  // from it. The tests keep it as a local next to the call.
  GlobalSteps steps() {
    GlobalSteps s;
    s.check_settings = [this](const fs::path&) { return step("settings"); };
    s.choose_brain = [this](const TaskRequest&) -> Result<Planner> {
      TRY(step("brain"));
      // Choosing the brain and using it are two steps. "plan" is recorded when the planner is
      // called, which is why "projects" and "memory" stand between "brain" and "plan" in the
      // expected lists.
      return Planner([this](const plan::PlanContext& context) -> Result<plan::Plan> {
        TRY(step("plan"));
        EXPECT_EQ(context.projects, projects);
        EXPECT_FALSE(context.project) << "global planning chooses the project";
        plan::Plan p;
        p.project = planned_project;
        return p;
      });
    };
    s.known_projects = [this]() -> Result<std::vector<fs::path>> {
      TRY(step("projects"));
      return projects;
    };
    s.memory_index = [this]() -> Result<std::string> {
      TRY(step("memory"));
      return std::string("memory");
    };
    s.installed_agents = [] { return std::vector<model::AgentName>{model::AgentName::Codex}; };
    s.take_slot = [this]() -> Result<Held> {
      TRY(step("slot"));
      // Once the local pointer is gone, the returned Held is what keeps the slot alive. When the
      // caller drops it, `slot` expires.
      auto held = std::make_shared<int>(1);
      slot = held;
      return Held(held);
    };
    s.in_project = [this](const TaskRequest& request, const fs::path& root) -> Result<report::Report> {
      TRY(step("in_project " + root.string()));
      ran_in_project = request;
      // Read while the work is under way, because after the call the slot has been released and
      // the question could no longer be answered.
      slot_held_during_work = !slot.expired();
      return report("in-process");
    };
    s.in_project_worker = [this](const fs::path& project, const std::string& task,
                                 const std::optional<std::string>& brain, const std::optional<std::string>& agent,
                                 const std::optional<std::string>& id) -> Result<report::Report> {
      TRY(step("worker " + project.string()));
      // A missing option is stored as "-", so a dropped brain, agent or id would show up in the
      // comparison with the expected arguments.
      worker_args = {task, brain.value_or("-"), agent.value_or("-"), id.value_or("-")};
      slot_held_during_work = !slot.expired();
      return report("child");
    };
    return s;
  }
};

// Answers with the same root for any request. An empty root sends the task to global mode, a path
// sends it to that project.
auto root_is(Root root) {
  return [root](const TaskRequest&) -> Result<Root> { return root; };
}

TaskRequest request(std::string task) {
  TaskRequest r;
  r.task = std::move(task);
  r.cwd = "/somewhere";
  return r;
}

// Empty text, spaces, and tabs with a newline all count as blank. The check has to come before the
// root is looked up, or a blank task outside a repository would give a misleading error about the
// folder.
TEST(RunTask, BlankTaskIsRefusedBeforeAnythingRuns) {
  for (const char* task : {"", "   ", "\t\n "}) {
    FakeSteps fake;
    bool asked_root = false;
    auto root = [&](const TaskRequest&) -> Result<Root> {
      asked_root = true;
      return Root();
    };
    Result<report::Report> result = run_task_with(request(task), root, fake.steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "give dot a task in one sentence");
    EXPECT_FALSE(asked_root);
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST(RunTask, AProjectRootRunsInThatProjectWithoutASlot) {
  FakeSteps fake;
  Result<report::Report> result = run_task_with(request("fix it"), root_is(fs::path("/code/app")), fake.steps());
  ASSERT_TRUE(result) << result.error().full_message();
  // A single entry proves two things: no global step ran, and no slot was taken.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"in_project /code/app"});
}

// An error from the root function is not the same as an empty root: it ends the task with its own
// message and must not fall through to global mode.
TEST(RunTask, ARootErrorEndsTheTask) {
  FakeSteps fake;
  auto root = [](const TaskRequest&) -> Result<Root> { return fail("/tmp/x is not inside a git repository"); };
  Result<report::Report> result = run_task_with(request("fix it"), root, fake.steps());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), "/tmp/x is not inside a git repository");
  EXPECT_TRUE(fake.calls.empty());
}

// The slot is taken after planning and just before the worker, so waiting for the brain does not
// occupy one. Brain and agent are enum values in the request but reach the worker as the names
// "claude" and "codex".
TEST(RunTask, GlobalModeHandsThePlannedProjectToAWorkerUnderASlot) {
  FakeSteps fake;
  TaskRequest r = request("add dark mode");
  r.brain = model::AgentName::Claude;
  r.agent = model::AgentName::Codex;
  r.id = "run-1";
  Result<report::Report> result = run_task_with(r, root_is(std::nullopt), fake.steps());
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(result->id, "child");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"settings", "brain", "projects", "memory", "plan", "slot",
                                                  "worker /code/site"}));
  EXPECT_EQ(fake.worker_args, (std::vector<std::string>{"add dark mode", "claude", "codex", "run-1"}));
  EXPECT_TRUE(fake.slot_held_during_work);
  EXPECT_TRUE(fake.slot.expired()) << "the slot is released when global mode returns";
}

// A dry run calls in_project instead of a worker. The request passed on is the original one with
// the planned project filled in, and the slot is held here too although nothing is changed.
TEST(RunTask, GlobalDryRunPlansInThisProcessWhileHoldingASlot) {
  FakeSteps fake;
  TaskRequest r = request("add dark mode");
  r.dry_run = true;
  Result<report::Report> result = run_task_with(r, root_is(std::nullopt), fake.steps());
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(result->id, "in-process");
  EXPECT_EQ(fake.calls.back(), "in_project /code/site");
  ASSERT_TRUE(fake.ran_in_project);
  EXPECT_EQ(fake.ran_in_project->project, fs::path("/code/site"));
  EXPECT_EQ(fake.ran_in_project->task, "add dark mode");
  EXPECT_TRUE(fake.slot_held_during_work);
}

// The expected list ends with the failing step itself. With "plan" failing, for instance, neither
// "slot" nor a worker may follow, and the step's error is returned without extra context.
TEST(RunTask, GlobalModeStopsAtTheFirstFailingStep) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"settings", {"settings"}},
      {"brain", {"settings", "brain"}},
      {"plan", {"settings", "brain", "projects", "memory", "plan"}},
      {"slot", {"settings", "brain", "projects", "memory", "plan", "slot"}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, since `calls` would otherwise still hold the steps of the case
    // before.
    FakeSteps fake;
    fake.failing = c.failing;
    Result<report::Report> result = run_task_with(request("fix it"), root_is(std::nullopt), fake.steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), c.failing + " failed");
    EXPECT_EQ(fake.calls, c.calls) << c.failing;
  }
}

// An empty project list stops the task before memory is read or the brain is asked, because a plan
// would have no project to choose from.
TEST(RunTask, GlobalModeWithNoKnownProjectsFails) {
  FakeSteps fake;
  fake.projects.clear();
  Result<report::Report> result = run_task_with(request("fix it"), root_is(std::nullopt), fake.steps());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(),
            "dot knows no projects yet; run it inside a repository or pass --project once");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"settings", "brain", "projects"}));
}

report::Report child_report() {
  report::Report r;
  r.id = "child-1";
  r.task = "fix it";
  r.project = "/code/app";
  r.status = report::Status::Done;
  return r;
}

// A readable report wins over the exit code, so a child that exits with 1 or -1 after printing one
// still counts as a result. Text before the report and a second object after it are ignored.
TEST(ProjectWorker, ReadsTheFirstObjectOfItsOutputWhateverItsExit) {
  const std::string json = report::to_compact_json(child_report());
  for (int code : {0, 1, -1}) {
    Result<report::Report> read = global::report_from_worker("noise " + json + "\n{\"x\":1}\n", "", code);
    ASSERT_TRUE(read) << read.error().full_message();
    EXPECT_EQ(*read, child_report());
  }
}

TEST(ProjectWorker, WithoutAReportTheFailureComesFromItsStandardError) {
  struct Case {
    std::string out;
    std::string err;
    int code;
    std::string expected;
  };
  // Without an object in the output, a non-zero exit takes its message from the error text:
  // "corvandel: no brain" gives "no brain", and the later prefixed line is skipped because nothing
  // follows the prefix. If no such line exists, the exit code is named. With exit 0 the error text
  // is not used. Once there is an object, the complaint is about reading it.
  const Case cases[] = {
      {"", "Got it.\ncorvandel: no brain\n  corvandel:   \n", 1, "no brain"},
      {"plain words", "", 3, "the project dot failed (exit 3)"},
      {"", "", -1, "the project dot failed (exit -1)"},
      {"", "corvandel: ignored", 0, "the project dot returned no report"},
      {"{\"id\": 5}", "", 0, "the project dot returned an unreadable report"},
      {"{\"status\":\"failed\"," + report::to_compact_json(child_report()).substr(1), "", 1,
       "the project dot returned an unreadable report: duplicate field `status`"},
      {"{\"id\": nope}", "", 0, "the project dot returned an unreadable report: "},
  };
  for (const Case& c : cases) {
    Result<report::Report> read = global::report_from_worker(c.out, c.err, c.code);
    ASSERT_FALSE(read) << c.expected;
    // Only the start is compared, because a syntax error ends in the JSON parser's own words.
    EXPECT_TRUE(read.error().full_message().starts_with(c.expected)) << read.error().full_message();
  }
}

}  // namespace
}  // namespace corvandel::dot::pipeline
