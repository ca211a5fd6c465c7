// The automation runner in this process against a store of the test's own,
// with a script of the test's own as the executable it starts its workers
// from: the script notes its command line and environment and waits for
// its lease to close, as every worker does.
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "core/automation/service/service.h"
#include "core/base/util/sqlite_params.h"
#include "core/base/util/uuid.h"
#include "core/work/automations/service.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/conversation_writer.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::service {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ConversationWriter;
using corvandel::testing::QueuedConversation;
using corvandel::testing::TempDir;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> scheduler_owner(const fs::path& store) {
  auto opened = workflows::WorkflowStore::open(store).value();
  auto row = opened.connection().prepare("SELECT owner FROM workflow_scheduler WHERE id=1").value();
  if (row.step().value() != util::StepResult::Row || row.column_is_null(0)) return std::nullopt;
  return row.column_text(0);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each worker writes its arguments, then its environment, and waits for
    // end of file on its lease.
    corvandel::testing::write_script(worker_, "n=$$\nprintf '%s\\n' \"$*\" >> '" + (temp_ / "started").string() +
                                                  "'\nenv > '" + (temp_ / "env-").string() +
                                                  "'$n\ncat > /dev/null\nprintf '%s\\n' \"$*\" >> '" +
                                                  (temp_ / "ended").string() + "'\n");
  }

  AutomationService start() { return AutomationService::start(store_, worker_).value(); }

  static SchedulerStatus wait_until_running(const AutomationService& runner) {
    corvandel::testing::wait_until([&] { return runner.status().running; });
    return runner.status();
  }

  // A conversation turn queued for `owner`.
  QueuedConversation turn_for(const std::string& owner) const {
    QueuedConversation queued;
    queued.workspace = temp_.path().string();
    queued.owner = owner;
    return queued;
  }

  std::vector<std::string> started() const { return lines_of(temp_ / "started"); }
  std::vector<std::string> ended() const { return lines_of(temp_ / "ended"); }

  TempDir temp_;
  fs::path store_ = temp_ / "store";
  fs::path worker_ = temp_ / "worker.sh";
};

TEST_F(RunnerTest, ClaimsTheSchedulerRowWhileRunningAndReleasesItAtTheEnd) {
  AutomationService runner = start();
  const std::string owner = runner.status().owner;
  EXPECT_TRUE(util::is_uuid(owner)) << owner;
  const SchedulerStatus running = wait_until_running(runner);
  EXPECT_EQ(running, (SchedulerStatus{true, std::string(kRunningMessage), owner}));
  EXPECT_EQ(scheduler_owner(store_), owner);

  runner.shutdown();
  EXPECT_EQ(runner.status(), (SchedulerStatus{false, std::string(kStoppedMessage), owner}));
  EXPECT_EQ(scheduler_owner(store_), std::nullopt);
  runner.shutdown();  // a second call has nothing left to wait for
}

TEST_F(RunnerTest, ASecondRunnerOfTheStoreIsUnavailableAndLeavesTheFirstAlone) {
  AutomationService first = start();
  const SchedulerStatus running = wait_until_running(first);
  AutomationService second = start();
  corvandel::testing::wait_until([&] { return second.status().message != kStartingMessage; });
  EXPECT_EQ(second.status(),
            (SchedulerStatus{false, "Automation runner unavailable: Another Corvandel process owns the automation runner",
                             second.status().owner}));
  EXPECT_EQ(first.status(), running);
  EXPECT_EQ(scheduler_owner(store_), running.owner);
}

TEST_F(RunnerTest, StartsAtMostTwoConversationWorkersAndOnePerConversation) {
  AutomationService runner = start();
  const std::string owner = wait_until_running(runner).owner;
  ConversationWriter writer(store_);
  const QueuedConversation queued = turn_for(owner);
  const std::string first = writer.queue(queued);
  const std::string second = writer.queue(queued);
  const std::string third = writer.queue(queued);
  QueuedConversation foreign = queued;
  foreign.owner = util::new_uuid_v4();
  const std::string other_owners = writer.queue(foreign);

  corvandel::testing::wait_until([&] { return started().size() == 2; });
  const std::string store_text = fs::canonical(store_).string();
  // Workers started in one tick note themselves in either order.
  const std::vector<std::string> first_two = started();
  EXPECT_EQ(std::set<std::string>(first_two.begin(), first_two.end()),
            (std::set<std::string>{"--corvandel-conversation-worker " + store_text + " " + first + " 1",
                                   "--corvandel-conversation-worker " + store_text + " " + second + " 1"}));

  // A cancelled turn's lease closes; its slot goes to the next queued turn.
  writer.cancel(first);
  corvandel::testing::wait_until([&] { return started().size() == 3; });
  EXPECT_EQ(started().back(), "--corvandel-conversation-worker " + store_text + " " + third + " 1");
  EXPECT_EQ(writer.wait_until_ended(first)["status"], "cancelled");
  EXPECT_EQ(writer.record(first)["error"],
            "Conversation worker stopped before recording its result; inspect the retained worktree");

  runner.shutdown();
  EXPECT_EQ(ended().size(), 3u) << "every lease was closed before the runner ended";
  for (const std::string& id : {second, third}) {
    EXPECT_EQ(writer.record(id)["status"], "interrupted") << id;
  }
  EXPECT_EQ(writer.record(other_owners)["status"], "interrupted") << "recovered at the end";
  EXPECT_EQ(started().size(), 3u);
}

TEST_F(RunnerTest, WorkersGetTheSchedulersEnvironmentOnly) {
  corvandel::testing::ScopedEnv secret("DEPLOY_SECRET_TOKEN", "s3cret");
  corvandel::testing::ScopedEnv kept("CORVANDEL_HOME", (temp_ / "home").string());
  AutomationService runner = start();
  const std::string owner = wait_until_running(runner).owner;
  ConversationWriter writer(store_);
  writer.queue(turn_for(owner));
  corvandel::testing::wait_until([&] { return started().size() == 1; });
  runner.shutdown();
  std::string environment;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    if (entry.path().filename().string().starts_with("env-")) environment = corvandel::testing::read_file(entry.path());
  }
  EXPECT_EQ(environment.find("DEPLOY_SECRET_TOKEN"), std::string::npos) << environment;
  EXPECT_NE(environment.find("CORVANDEL_HOME=" + (temp_ / "home").string()), std::string::npos) << environment;
}

// Runs of command automations, queued the way the window queues them.
class RunnerRunsTest : public RunnerTest {
 protected:
  void SetUp() override {
    // The worker notes "<pid> <arguments>", waits for its lease to close
    // and ends without recording anything, as a crashed worker would.
    write_worker("cat > /dev/null");
  }

  // `after_start` runs once the worker has noted itself.
  void write_worker(const std::string& body) {
    corvandel::testing::write_script(worker_, "printf '%s %s\\n' $$ \"$*\" >> '" + (temp_ / "started").string() +
                                                  "'\n" + body + "\n");
  }

  static AutomationConfig command(bool enabled, std::int64_t first_run_at) {
    AutomationConfig config;
    config.name = "Check";
    config.execution.value = Execution::Command{"/bin/true", {}};
    config.interval_minutes = 60;
    config.first_run_at = first_run_at;
    config.timeout_minutes = 10;
    config.enabled = enabled;
    return config;
  }
  // Enabled, but not due before the end of the century.
  Automation create(bool enabled = true) { return create(command(enabled, kLater)); }
  Automation create(AutomationConfig config) {
    return save_automation(workflow_, project_, std::nullopt, std::nullopt, std::move(config), runner::now()).value();
  }
  std::string run_now(const Automation& automation, const std::string& owner) {
    return queue_automation(workflow_, project_, automation.id, automation.version, runner::now(), owner).value().id;
  }
  AutomationRun run(const std::string& id) { return worker_run(workflow_, id).value(); }
  AutomationRun wait_until_final(const std::string& id) {
    corvandel::testing::wait_until([&] { return !is_active(run(id).status); });
    return run(id);
  }
  // The pid of the worker started for the run.
  pid_t worker_of(const std::string& run_id) {
    for (const std::string& line : started()) {
      if (line.ends_with(" " + run_id)) return std::stoi(line.substr(0, line.find(' ')));
    }
    return -1;
  }
  std::string arguments_of(const std::string& run_id) {
    for (const std::string& line : started()) {
      if (line.ends_with(" " + run_id)) return line.substr(line.find(' ') + 1);
    }
    return {};
  }

  static constexpr std::int64_t kLater = 4'000'000'000'000;  // 2096
  workflows::WorkflowStore workflow_ = workflows::WorkflowStore::open(store_).value();
  fs::path project_ = temp_ / "project";
};

TEST_F(RunnerRunsTest, RunsTwoWorkersAtOnceAndClosesWhatTheyLeaveUnfinished) {
  AutomationService runner = start();
  const std::string owner = wait_until_running(runner).owner;
  const std::string first = run_now(create(), owner);
  const std::string second = run_now(create(), owner);
  const std::string third = run_now(create(), owner);
  corvandel::testing::wait_until([&] { return started().size() == 2; });
  EXPECT_EQ(arguments_of(first), "--corvandel-automation-worker " + fs::canonical(store_).string() + " " + first);
  EXPECT_NE(worker_of(second), -1);
  // Started but still queued until its worker marks it running: listed
  // again every tick, never started twice.
  EXPECT_EQ(run(first).status, RunStatus::Queued);

  ASSERT_EQ(::kill(worker_of(first), SIGKILL), 0);
  const AutomationRun crashed = wait_until_final(first);
  EXPECT_EQ(crashed.status, RunStatus::Failed);
  EXPECT_EQ(crashed.error, "The automation worker exited before recording a result");
  EXPECT_TRUE(crashed.finished_at);
  corvandel::testing::wait_until([&] { return started().size() == 3; });
  EXPECT_NE(worker_of(third), -1);

  // Queued after both slots filled; the stop finds it never started. The
  // stop ends the two running workers before they record anything: nobody
  // cancelled those runs, so all three are interrupted alike.
  const Automation waiting = create();
  const std::string fourth = run_now(waiting, owner);
  runner.shutdown();
  EXPECT_EQ(started().size(), 3u);
  for (const std::string& id : {second, third, fourth}) {
    const AutomationRun stopped = run(id);
    EXPECT_EQ(stopped.status, RunStatus::Interrupted) << id;
    EXPECT_EQ(stopped.error, kInterruptedMessage) << id;
    const Automation paused = automation(workflow_, project_, stopped.automation.id).value();
    EXPECT_FALSE(paused.config.enabled) << id;
    EXPECT_EQ(paused.version, stopped.automation.version + 1) << id;
  }
}

TEST_F(RunnerRunsTest, ACancelClosesTheLeaseAndAWorkerIgnoringItIsKilledAfterTheGrace) {
  // This worker goes on after its lease closed.
  write_worker("cat > /dev/null\nprintf 'lease closed\\n' >> '" + (temp_ / "ended").string() + "'\nexec sleep 600");
  AutomationService runner = start();
  const std::string owner = wait_until_running(runner).owner;
  const std::string id = run_now(create(), owner);
  corvandel::testing::wait_until([&] { return worker_of(id) != -1; });
  ASSERT_TRUE(start_automation_run(workflow_, id, runner::now()));  // as the worker would
  ASSERT_TRUE(cancel_automation_run(workflow_, project_, id, runner::now()));
  corvandel::testing::wait_until([&] { return ended().size() == 1; });
  EXPECT_EQ(run(id).status, RunStatus::Running) << "the worker gets its grace";
  const AutomationRun cancelled = wait_until_final(id);
  EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
  EXPECT_EQ(cancelled.error, "Worker did not finish cancellation in time; inspect the retained worktree");
  corvandel::testing::wait_until_dead(worker_of(id));
}

TEST_F(RunnerRunsTest, DueRunsStartAndAnAutomationThatCannotRunIsPausedAndReported) {
  const Automation due = create();
  const Automation broken = create();
  ASSERT_TRUE(workflow_.connection().exec("UPDATE automations SET next_run_at=0"));
  ASSERT_TRUE(workflow_.connection().exec("UPDATE automations SET config='{' WHERE id='" + broken.id + "'"));
  ::testing::internal::CaptureStderr();
  AutomationService runner = start();
  corvandel::testing::wait_until([&] { return started().size() == 1; });
  runner.shutdown();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const std::vector<AutomationRun> runs = automation_runs(workflow_, project_).value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].automation.id, due.id);
  EXPECT_EQ(runs[0].trigger, RunTrigger::Schedule);
  EXPECT_EQ(errors.find("corvandel scheduler: Paused automation " + broken.id + " because it cannot run as stored: "),
            0u)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "reported once: " << errors;
}

TEST_F(RunnerRunsTest, ADueWatchThatCannotBeCheckedIsPausedAndReportedWhileTheOthersAreChecked) {
  AutomationConfig config = command(true, runner::now() - 60'000);
  config.interval_minutes = 5;
  github_trigger::GithubWatch watch;
  watch.remote = "origin";
  watch.repository = "octo/widgets";
  config.trigger.value = github_trigger::Trigger::Github{watch};
  const Automation uncursored = create(config);
  const Automation unreadable = create(config);
  const Automation healthy = create(config);
  util::Database& db = workflow_.connection();
  ASSERT_TRUE(db.exec("DELETE FROM automation_github_polls WHERE automation_id='" + uncursored.id + "'"));
  ASSERT_TRUE(db.exec("UPDATE automation_github_polls SET record='{' WHERE automation_id='" + unreadable.id + "'"));
  ASSERT_TRUE(db.exec("UPDATE automations SET next_run_at=CASE id WHEN '" + uncursored.id + "' THEN 0 WHEN '" +
                      unreadable.id + "' THEN 1 ELSE 2 END"));
  const std::string generation = github_store::state(db, healthy.id).value().value().generation;

  ::testing::internal::CaptureStderr();
  AutomationService runner = start();
  corvandel::testing::wait_until([&] { return started().size() == 1; });
  EXPECT_TRUE(runner.status().running);
  runner.shutdown();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const std::string first = started().at(0);
  EXPECT_EQ(first.substr(first.find(' ') + 1), "--corvandel-github-poll " + fs::canonical(store_).string() + " " +
                                                   healthy.id + " " + std::to_string(healthy.version) + " " +
                                                   generation);
  EXPECT_EQ(errors.find("corvandel scheduler: Paused automation " + uncursored.id +
                        " because it cannot run as stored: GitHub watch has no durable cursor\n"
                        "corvandel scheduler: Paused automation " + unreadable.id +
                        " because it cannot run as stored: Conversion error"),
            0u)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << "reported once: " << errors;
  for (const Automation& paused : {uncursored, unreadable}) {
    const Automation now = automation(workflow_, project_, paused.id).value();
    EXPECT_FALSE(now.config.enabled);
    EXPECT_EQ(now.version, paused.version + 1);
  }
}

// Another connection holds the store's write lock past the loop's wait
// just as the loop must record a worker that ended: the tick fails and is
// tried again after a pause, the status says so, and once the store is
// free the ending is recorded while the other worker and its run carry on
// untouched.
TEST_F(RunnerRunsTest, AStoreHeldPastTheLoopsWaitIsWaitedOutAndTheRunGoesOn) {
  using std::chrono::milliseconds;
  ::testing::internal::CaptureStderr();
  AutomationService runner =
      AutomationService::start(store_, worker_, Timing{milliseconds(20), milliseconds(10), milliseconds(40)}).value();
  const std::string owner = wait_until_running(runner).owner;
  const std::string ended = run_now(create(), owner);
  const std::string going_on = run_now(create(), owner);
  corvandel::testing::wait_until([&] { return worker_of(ended) != -1 && worker_of(going_on) != -1; });
  {
    util::Database holder = util::Database::open(store_ / workflows::kDatabaseName).value();
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    ASSERT_EQ(::kill(worker_of(ended), SIGKILL), 0);
    corvandel::testing::wait_until([&] { return runner.status().message != kRunningMessage; });
    const SchedulerStatus waiting = runner.status();
    EXPECT_TRUE(waiting.running);
    EXPECT_TRUE(waiting.message.starts_with(kRetryingPrefix)) << waiting.message;
    ASSERT_TRUE(holder.exec("ROLLBACK"));
  }
  corvandel::testing::wait_until([&] { return runner.status().message == kRunningMessage; });
  EXPECT_EQ(wait_until_final(ended).error, "The automation worker exited before recording a result");
  EXPECT_EQ(::kill(worker_of(going_on), 0), 0) << "the worker runs on";
  EXPECT_EQ(run(going_on).status, RunStatus::Queued);
  EXPECT_TRUE(automation(workflow_, project_, run(going_on).automation.id).value().config.enabled);
  runner.shutdown();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("corvandel scheduler: the task store failed for now, trying again: "), 0u) << errors;
}

// A run left active by an earlier scheduler whose record this build cannot
// read (a newer build's setting in it): set aside with its record as it
// was, reported once, its automation paused; the runner starts and the
// run listing reads.
TEST_F(RunnerRunsTest, AnUnreadableRunRecordIsSetAsideReportedOnceAndTheRunnerStarts) {
  const Automation saved = create();
  util::Database& db = workflow_.connection();
  ASSERT_TRUE(db.exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'earlier') "
                      "ON CONFLICT(id) DO UPDATE SET owner=excluded.owner"));
  const std::string id = run_now(saved, "earlier");
  ASSERT_TRUE(db.exec("UPDATE automation_runs SET record=json_set(record,'$.automation.config.newerSetting',1)"));
  auto stored_record = [&] {
    auto row = util::prepare(db, "SELECT status,record FROM automation_runs WHERE id=?1", id).value();
    EXPECT_EQ(row.step().value(), util::StepResult::Row);
    return std::pair{row.column_text(0), row.column_text(1)};
  };
  const std::string record = stored_record().second;

  ::testing::internal::CaptureStderr();
  AutomationService runner = start();
  corvandel::testing::wait_until([&] { return runner.status().message != kStartingMessage; });
  EXPECT_TRUE(runner.status().running) << runner.status().message;
  runner.shutdown();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(stored_record(), (std::pair{std::string(kUnreadableStatus), record}));
  EXPECT_EQ(errors.find("corvandel scheduler: automation run " + id + " could not be read ("), 0u) << errors;
  EXPECT_NE(errors.find("newerSetting"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "reported once: " << errors;
  const Automation paused = automation(workflow_, project_, saved.id).value();
  EXPECT_FALSE(paused.config.enabled);
  EXPECT_EQ(paused.version, saved.version + 1);
  EXPECT_TRUE(automation_runs(workflow_, project_).value().empty());
}

// Blocked in its idle sleep, the poll over the stop request, the store's
// watch and the due-time timer, and not in the pause between two ticks:
// the loop thread waits and looks at nothing until something wakes it.
bool loop_thread_idles() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (corvandel::testing::read_file(task.path() / "comm") != "automation-loop\n") continue;
    std::istringstream syscall(corvandel::testing::read_file(task.path() / "syscall"));
    long number = -1;
    std::string fds;
    unsigned long count = 0;
    syscall >> number >> fds >> std::hex >> count;
#ifdef SYS_poll
    if (number == SYS_poll) return count == 3;
#endif
    return number == SYS_ppoll && count == 3;
  }
  return false;
}

// With its longest sleep stretched far past any test, the idle loop starts
// each run only because the store's change woke it. The change shows in
// the folder as soon as the commit writes it, before other connections can
// read it: a loop that looked at once missed the run, most often within
// the first few.
TEST_F(RunnerRunsTest, AChangeToTheStoreWakesTheSleepingLoop) {
  Timing timing;
  timing.longest_sleep = std::chrono::hours(24);
  AutomationService runner = AutomationService::start(store_, worker_, timing).value();
  const std::string owner = wait_until_running(runner).owner;
  const Automation saved = create();
  for (int n = 0; n < 12; ++n) {
    corvandel::testing::wait_until(loop_thread_idles);
    const std::string id = run_now(saved, owner);
    corvandel::testing::wait_until([&] { return worker_of(id) != -1; });
    EXPECT_EQ(arguments_of(id), "--corvandel-automation-worker " + fs::canonical(store_).string() + " " + id);
    ASSERT_TRUE(cancel_automation_run(workflow_, project_, id, runner::now()));
    wait_until_final(id);
  }
  runner.shutdown();
}

TEST(SchedulerStatusJson, KeysInOrderAndAllThreeRequired) {
  EXPECT_EQ(scheduler_status_json(SchedulerStatus{true, "Starting automation runner\u2026", "o"}).dump(),
            "{\"running\":true,\"message\":\"Starting automation runner\u2026\",\"owner\":\"o\"}");
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"running":false,"message":"m","owner":""})", "ok"},
      {R"({"owner":"o","message":"m","running":true,"pid":7})", "ok"},
      {R"({"running":true,"message":"m"})", "missing field `owner`"},
      {R"({"running":"yes","message":"m","owner":"o"})", "field `running`: invalid type: string \"yes\", expected a boolean"},
      {R"({"running":true,"message":null,"owner":"o"})", "field `message`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = read_scheduler_status(nlohmann::json::parse(c.text));
    EXPECT_EQ(read ? "ok" : read.error().full_message(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace corvandel::automations::service
