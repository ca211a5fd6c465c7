// The automation runner in this process against a store of the test's own,
// with a script of the test's own as the executable it starts its workers
// from: the script notes its command line and environment and waits for
// its lease to close, as every worker does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/automation/service/service.h"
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
  QueuedConversation queued;
  queued.workspace = temp_.path().string();
  queued.owner = owner;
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
  QueuedConversation queued;
  queued.workspace = temp_.path().string();
  queued.owner = owner;
  writer.queue(queued);
  corvandel::testing::wait_until([&] { return started().size() == 1; });
  runner.shutdown();
  std::string environment;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    if (entry.path().filename().string().starts_with("env-")) environment = corvandel::testing::read_file(entry.path());
  }
  EXPECT_EQ(environment.find("DEPLOY_SECRET_TOKEN"), std::string::npos) << environment;
  EXPECT_NE(environment.find("CORVANDEL_HOME=" + (temp_ / "home").string()), std::string::npos) << environment;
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
