/*
 * Tests task runs against a real SQLite store in a temporary directory: starting a run, moving its
 * status, listing runs and reading them back, then the JSON and prompt text built from a run. The
 * fixture saves one revision, begin() starts runs of it, and reread() fetches the row again so
 * that checks see what was stored and not what a call returned. Some tests run SQL straight on the
 * store's connection to set up states such as equal timestamps or out-of-range values.
 */
#include <stdexcept>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/run_listing.h"
#include "core/work/workflows/workflows_internal.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;

class RunStore : public ::testing::Test {
 protected:
  RunStore() : store_(open_store(dir_ / "tasks")), project_(dir_ / "project") {
    revision_ = store_.save(project_, std::nullopt, std::nullopt, sample_config()).value();
  }

  // Each call uses a new session ID because task_runs.session_id is unique, so a test can start as
  // many runs as it needs. A failure throws, since gtest's ASSERT macros only work in functions
  // returning void.
  TaskRun begin(std::string request = "") {
    auto run = store_.begin_run(project_, revision_.revision_id, util::new_uuid_v4(), request);
    if (!run) throw std::runtime_error(run.error().full_message());
    return std::move(*run);
  }

  TaskRun reread(const TaskRun& run) { return store_.run(project_, run.id).value(); }

  // Must stay the first member: store_ and project_ are initialised from it in declaration order,
  // and it is destroyed after the store has closed.
  TempDir dir_;
  WorkflowStore store_;
  fs::path project_;
  TaskRevision revision_;
};

TEST_F(RunStore, BeginChecksRequestAndSessionBeforeWriting) {
  struct Case {
    std::string request;
    std::string session;
    const char* message;
  };
  const std::string session = util::new_uuid_v4();
  // One fault per row: the bad requests come with a valid session and the bad session with an
  // empty request. 8193 is one byte over the limit, and the NUL case passes its length 3, as the
  // string would otherwise end after "a".
  const Case cases[] = {
      {std::string(8193, 'r'), session, "Run request must be at most 8192 bytes without NUL characters"},
      {std::string("a\0b", 3), session, "Run request must be at most 8192 bytes without NUL characters"},
      {"", "abc", "Invalid terminal session ID"},
  };
  for (const auto& c : cases) {
    auto run = store_.begin_run(project_, revision_.revision_id, c.session, c.request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.message);
  }
  EXPECT_EQ(store_.begin_run(dir_ / "other", revision_.revision_id, session, "").error().full_message(),
            "Task revision not found in this project");
  // Counted after all the refusals, so none of them may have left a row behind.
  EXPECT_EQ(count(store_.connection(), "task_runs"), 0);

  // An upper-case UUID is accepted and stored unchanged, and a request of exactly 8192 bytes still
  // fits.
  std::string upper = util::ascii_upper(session);
  auto run = store_.begin_run(project_, revision_.revision_id, upper, std::string(8192, 'r')).value();
  EXPECT_EQ(run.status, RunStatus::Launching);
  EXPECT_EQ(reread(run).session_id, upper);

  // One terminal session, one run.
  auto again = store_.begin_run(project_, revision_.revision_id, upper, "");
  ASSERT_FALSE(again);
  // This is SQLite's own text, so the rule comes from the table's constraint.
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: task_runs.session_id");
  EXPECT_EQ(count(store_.connection(), "task_runs"), 1);
}

TEST_F(RunStore, StatusMovesAreGuardedAndFirstWins) {
  using Step = Result<void> (*)(WorkflowStore&, const std::string&);
  // Lambdas without captures convert to plain function pointers, which lets the case table hold
  // lists of steps.
  const Step running = [](WorkflowStore& s, const std::string& id) { return s.mark_running(id); };
  const Step failed = [](WorkflowStore& s, const std::string& id) { return s.mark_failed(id, "boom"); };
  const Step exited = [](WorkflowStore& s, const std::string& id) { return s.finish(id, 7); };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    RunStatus status;
  };
  const Case cases[] = {
      {"launch then exit", {running, exited}, RunStatus::Exited},
      {"fast exit before running", {exited, running}, RunStatus::Exited},
      {"failed launch", {failed, running, exited}, RunStatus::LaunchFailed},
      {"failure after running", {running, failed}, RunStatus::Running},
      {"failure after exit", {exited, failed}, RunStatus::Exited},
  };
  for (const auto& c : cases) {
    TaskRun run = begin();
    // A step that comes too late still reports success and changes nothing; only the status read
    // back shows the guard. With {exited, running}, the late mark_running leaves the run Exited.
    for (Step step : c.steps) ASSERT_TRUE(step(store_, run.id)) << c.label;
    EXPECT_EQ(reread(run).status, c.status) << c.label;
  }
  // An unknown run ID is likewise a success that updates nothing.
  EXPECT_TRUE(store_.mark_running("no such run"));
  EXPECT_TRUE(store_.finish("no such run", 0));
}

TEST_F(RunStore, FinishKeepsTheFirstReportAndErrorsAreCutByCharacters) {
  TaskRun run = begin();
  // A finish without an exit code counts as the first report, so the later code 3 neither fills
  // the gap nor moves finished_at.
  ASSERT_TRUE(store_.finish(run.id, std::nullopt));
  TaskRun first = reread(run);
  EXPECT_EQ(first.exit_code, std::nullopt);
  ASSERT_TRUE(first.finished_at);
  ASSERT_TRUE(store_.finish(run.id, 3));
  EXPECT_EQ(reread(run).finished_at, first.finished_at);
  EXPECT_EQ(reread(run).exit_code, std::nullopt);

  TaskRun failed = begin();
  std::string error;
  for (int i = 0; i < 3000; ++i) error += "é";
  ASSERT_TRUE(store_.mark_failed(failed.id, error));
  // "é" takes two bytes in UTF-8, so 2048 characters are 4096 bytes. A cut at 2048 bytes would
  // keep only 1024 of them.
  EXPECT_EQ(reread(failed).error, error.substr(0, 2 * 2048));
}

TEST_F(RunStore, ListingIsNewestFirstCappedAndScoped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 105; ++i) ids.push_back(begin().id);
  // Same millisecond for all: reverse insertion order decides.
  ASSERT_TRUE(store_.connection().exec("UPDATE task_runs SET created_at=1"));
  auto runs = store_.runs(project_).value();
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs.front().id, ids.back());
  // Of 105 runs the listing keeps the newest 100, which drops ids[0] to ids[4] and leaves ids[5]
  // last.
  EXPECT_EQ(runs.back().id, ids[5]);
  EXPECT_TRUE(store_.runs(dir_ / "other").value().empty());
  EXPECT_EQ(store_.run(dir_ / "other", ids[0]).error().full_message(), "Task run not found in this project");
}

// Newest first through the runs' own index, stopping at the hundredth,
// rather than sorting every run of the project.
TEST_F(RunStore, ListingReadsRunsThroughTheirIndexWithoutSorting) {
  // EXPLAIN QUERY PLAN describes the query without running it, so no runs are needed in the store.
  auto explain = store_.connection().prepare("EXPLAIN QUERY PLAN " + std::string(kRunListing));
  ASSERT_TRUE(explain) << explain.error().full_message();
  std::vector<std::string> plan;
  while (explain->step().value_or(util::StepResult::Done) == util::StepResult::Row) {
    // Column 3 holds the readable detail of each plan step.
    plan.push_back(explain->column_text(3));
  }
  ASSERT_FALSE(plan.empty());
  EXPECT_THAT(plan.front(), ::testing::HasSubstr("USING INDEX runs_created")) << plan.front();
  // SQLite reports a separate sorting step as a temporary B-tree.
  EXPECT_THAT(plan, ::testing::Each(::testing::Not(::testing::HasSubstr("TEMP B-TREE"))));
}

TEST_F(RunStore, RunsKeepTheirRevisionAndBadStoredValuesFailTheRead) {
  // Saved before the run starts, yet begin() still names the older revision: a run belongs to the
  // revision it was given, not to the task's latest.
  auto newer = store_.save(project_, revision_.task_id, revision_.revision_id, sample_config("v2")).value();
  TaskRun run = begin();
  EXPECT_EQ(reread(run).revision, revision_);
  EXPECT_NE(reread(run).revision, newer);

  struct Case {
    const char* update;
    const char* message;
  };
  // Each row spoils one column, and the index in the message is that column's position in the
  // query result. 4294967296 is 2^32, one more than an unsigned 32-bit value can hold.
  const Case cases[] = {
      {"exit_code=-1", "Integer -1 out of range at index 11"},
      {"exit_code=4294967296", "Integer 4294967296 out of range at index 11"},
      {"status='paused'", "Conversion error from type Text at index: 8"},
      {"finished_at='soon'", "Invalid column type Text at index: 10"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.connection().exec(std::string("UPDATE task_runs SET ") + c.update));
    EXPECT_EQ(store_.run(project_, run.id).error().message(), c.message);
    // One bad row fails the whole listing instead of being left out of it.
    EXPECT_EQ(store_.runs(project_).error().message(), c.message);
    // Puts back all the columns the cases touch, so that the next case fails on its own column
    // alone.
    ASSERT_TRUE(store_.connection().exec(
        "UPDATE task_runs SET exit_code=NULL,status='launching',finished_at=NULL"));
  }
  EXPECT_EQ(reread(run).exit_code, std::nullopt);
}

TEST_F(RunStore, JsonFormWritesEveryKey) {
  TaskRun run = begin("fix it");
  std::string text = util::to_compact(task_run_json(reread(run)));
  auto value = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // Parsed a second time because nlohmann::json sorts keys by name, while ordered_json keeps them
  // in the order written.
  auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "revision", "sessionId", "request", "status", "createdAt",
                                            "finishedAt", "exitCode", "error", "nativeSession", "resumeOf",
                                            "bindingError"}));
  EXPECT_EQ(value["status"], "launching");
  EXPECT_TRUE(value["nativeSession"].is_null());
  EXPECT_EQ(value["revision"]["revisionId"], revision_.revision_id);
}

TEST(TaskPrompt, PartsInOrder) {
  TaskRun run;
  run.revision.version = 4;
  run.revision.config = sample_config("Fix");
  run.revision.config.files.clear();
  // A request of nothing but whitespace drops its whole section, as do empty file and skill lists.
  run.request = "  \n ";
  EXPECT_EQ(task_prompt(run), "Corvandel task: Fix (revision 4)\n\nInstructions:\nReview the change");

  run.revision.config.files = {"a.txt", "b/c.md"};
  run.revision.config.skills = {{"/s/SKILL.md", "say \"hi\"", "/s/SKILL.md"}};
  // Once a request has visible text it is kept exactly, outer spaces included.
  run.request = " now ";
  EXPECT_EQ(task_prompt(run),
            "Corvandel task: Fix (revision 4)\n\nInstructions:\nReview the change"
            "\n\nProject file references (read their current contents as needed):\n- a.txt\n- b/c.md"
            "\n\nRequest for this run:\n now "
            "\n\nExplicitly selected skills (read each SKILL.md and resolve supporting resources relative to its "
            "directory; these references use current contents). Follow the provider's normal tool permissions "
            "and instruction priority:\n- \"say \\\"hi\\\"\": \"/s/SKILL.md\"\n");
}

}  // namespace
}  // namespace corvandel::workflows::test
