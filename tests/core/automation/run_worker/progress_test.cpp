// The run worker's refresh while a run's process goes on, against a store
// that another connection holds.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/run_worker/progress.h"
#include "core/base/util/paths.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgressWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    AutomationConfig config;
    config.name = "Watched";
    config.execution.value = Execution::Command{"/bin/true", {}};
    config.interval_minutes = 60;
    config.first_run_at = 4'000'000'000'000;
    config.timeout_minutes = 5;
    config.enabled = true;
    auto saved = save_automation(store_, project_, std::nullopt, std::nullopt, config, now());
    ASSERT_TRUE(saved) << saved.error().full_message();
    // Runs are queued for the scheduler that owns the store.
    ASSERT_TRUE(store_.connection().exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'scheduler')"));
    auto queued = queue_automation(store_, project_, saved->id, saved->version, now(), "scheduler");
    ASSERT_TRUE(queued) << queued.error().full_message();
    auto started = start_automation_run(store_, queued->id, now());
    ASSERT_TRUE(started) << started.error().full_message();
    run_ = std::move(*started);
    // The worker's wait for the lock, shortened: the test holds it past it.
    ASSERT_TRUE(store_.connection().set_busy_timeout(20ms));
  }

  AutomationRun stored() { return worker_run(reader_, run_.id).value(); }

  corvandel::testing::TempDir dir_;
  fs::path project_ = dir_ / "project";
  workflows::WorkflowStore store_ = workflows::WorkflowStore::open(dir_ / "tasks").value();
  workflows::WorkflowStore reader_ = workflows::WorkflowStore::open(dir_ / "tasks").value();
  AutomationRun run_;
};

// A write lock held past the wait skips one refresh and the run goes on;
// the next refresh stores the output as it is by then, and a cancellation
// asked for meanwhile stops the run.
TEST_F(ProgressWatchTest, AStoreHeldPastTheWaitCostsOneRefreshAndTheRunGoesOn) {
  ProgressWatch watch(store_, run_, std::nullopt, project_);
  const ProgressHook hook = watch.hook();
  ASSERT_EQ(hook("first", "", 1).value(), Progress::Continue);
  EXPECT_EQ(stored().stdout_text, "first");
  {
    workflows::WorkflowStore holder = workflows::WorkflowStore::open(dir_ / "tasks").value();
    ASSERT_TRUE(holder.connection().exec("BEGIN EXCLUSIVE"));
    auto held = hook("second", "", 1);
    ASSERT_TRUE(held) << held.error().full_message();
    EXPECT_EQ(*held, Progress::Continue);
    ASSERT_TRUE(holder.connection().exec("ROLLBACK"));
  }
  EXPECT_EQ(stored().stdout_text, "first");
  ASSERT_EQ(hook("third", "", 1).value(), Progress::Continue);
  EXPECT_EQ(stored().stdout_text, "third");

  ASSERT_TRUE(cancel_automation_run(reader_, project_, run_.id, now()));
  EXPECT_EQ(hook("fourth", "", 1).value(), Progress::Stop);
}

}  // namespace
}  // namespace corvandel::automations::runner
