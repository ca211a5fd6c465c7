#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "tests/support/test_support.h"

namespace corvandel::control::approvals {
namespace {

using nlohmann::json;

ApprovalRequest request(std::string tool, std::optional<std::string> chat = std::nullopt,
                        std::optional<std::string> run = std::nullopt) {
  ApprovalRequest made;
  made.source = "claude";
  made.tool_name = std::move(tool);
  made.chat_id = std::move(chat);
  made.run_id = std::move(run);
  made.input = json{{"command", "ls"}};
  return made;
}

Resolution allow(bool remember = false) { return Resolution{Decision::Allow, remember, std::nullopt}; }

// What the machine session and the subscribers heard.
class Listeners {
 public:
  explicit Listeners(Queue& queue) {
    set_machine_notes(MachineNotes{
        [this](const ApprovalRequest& r) { record("requested " + r.id); },
        [this](const std::string& id, bool allowed, bool remembered) {
          record("resolved " + id + (allowed ? " allowed" : " not allowed") + (remembered ? " remembered" : ""));
        }});
    queue.subscribe([this](const std::vector<ApprovalRequest>& pending) {
      std::string ids;
      for (const auto& r : pending) ids += (ids.empty() ? "" : ",") + r.id;
      record("pending [" + ids + "]");
    });
  }
  ~Listeners() { set_machine_notes({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST(ApprovalsQueue, SubmitFillsTheIdAndTimesAndTheRecordKeepsItsKeysInOrder) {
  Queue queue;
  ApprovalRequest stored = queue.submit(request("Bash", "c1"));
  EXPECT_EQ(stored.id.size(), 36u);
  EXPECT_EQ(stored.expires_at, stored.created_at + 600);
  EXPECT_EQ(stored.to_json().dump(),
            R"({"id":")" + stored.id + R"(","source":"claude","chatId":"c1","runId":null,"toolName":"Bash",)"
            R"("input":{"command":"ls"},"createdAt":)" + std::to_string(stored.created_at) +
                R"(,"expiresAt":)" + std::to_string(stored.expires_at) + "}");
  ApprovalRequest named = request("Edit");
  named.id = "given";
  EXPECT_EQ(queue.submit(named).id, "given");
  EXPECT_EQ(queue.pending().size(), 2u);
}

TEST(ApprovalsQueue, ADecisionWakesItsWaiterAndTheRequestLeavesThePendingListAtOnce) {
  Queue queue;
  Listeners heard(queue);
  const std::string id = queue.submit(request("Bash", "c1")).id;
  Resolution outcome;
  std::thread waiter([&] { outcome = queue.wait(id); });
  auto decided = queue.decide(id, allow());
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->tool_name, "Bash");
  EXPECT_TRUE(queue.pending().empty());
  waiter.join();
  EXPECT_EQ(outcome, allow());
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"pending [" + id + "]", "requested " + id, "pending []",
                                                    "resolved " + id + " allowed"}));

  // Decided and collected: no longer pending, whatever the decision.
  auto again = queue.decide(id, Resolution::denied("late"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "approval " + id + " is not pending");
}

TEST(ApprovalsQueue, ASecondDecisionOfAnUncollectedRequestIsRefused) {
  Queue queue;
  const std::string id = queue.submit(request("Bash")).id;
  ASSERT_TRUE(queue.decide(id, Resolution::denied("no")));
  EXPECT_FALSE(queue.decide(id, allow()));
  EXPECT_EQ(queue.wait(id), Resolution::denied("no"));
}

TEST(ApprovalsQueue, WaitingEndsInADenialForAnUnknownOrExpiredRequest) {
  Queue queue;
  EXPECT_EQ(queue.wait("never-submitted"), Resolution::denied("approval was cancelled"));

  // A time to live of nothing: the deadline has passed when the waiter looks.
  Queue expiring(std::chrono::seconds(0));
  Listeners heard(expiring);
  const std::string id = expiring.submit(request("Bash")).id;
  EXPECT_EQ(expiring.pending().size(), 1u);  // listed until its waiter looks
  EXPECT_EQ(expiring.wait(id), Resolution::denied("no decision before the approval expired"));
  EXPECT_TRUE(expiring.pending().empty());
  EXPECT_FALSE(expiring.decide(id, allow()));
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"pending [" + id + "]", "requested " + id, "pending []",
                                                    "resolved " + id + " not allowed"}));
}

TEST(ApprovalsQueue, AnAllowWithRememberIsKeptForTheChatElseTheRunAndNeverForADeny) {
  struct Case {
    std::optional<std::string> chat, run;
    Resolution resolution;
    std::optional<std::string> key;  // where "Bash" is remembered afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"c1", "r1", allow(true), "c1"},
           {"", "r7", allow(true), "r7"},
           {std::nullopt, "", allow(true), std::nullopt},
           {"c2", std::nullopt, Resolution{Decision::Deny, true, "no"}, std::nullopt},
           {"c3", std::nullopt, allow(false), std::nullopt},
       }) {
    Queue queue;
    Listeners heard(queue);
    const std::string id = queue.submit(request("Bash", c.chat, c.run)).id;
    ASSERT_TRUE(queue.decide(id, c.resolution));
    const bool kept = c.key.has_value();
    EXPECT_EQ(heard.take().back(), "resolved " + id + (c.resolution.allowed() ? " allowed" : " not allowed") +
                                       (kept ? " remembered" : ""));
    for (const std::string key : {"c1", "r1", "r7", "", "c2", "c3"}) {
      EXPECT_EQ(queue.remembered(key, "Bash"), c.key == key) << key;
      EXPECT_FALSE(queue.remembered(key, "bash")) << key;
    }
  }
}

TEST(ApprovalsQueue, DenyAllDeniesOnlyWhatStillWaits) {
  Queue queue;
  const std::string first = queue.submit(request("Bash")).id;
  const std::string second = queue.submit(request("Edit")).id;
  const std::string decided = queue.submit(request("Read")).id;
  ASSERT_TRUE(queue.decide(decided, allow()));
  std::vector<Resolution> outcomes(2);
  std::thread waiter([&] {
    outcomes[0] = queue.wait(first);
    outcomes[1] = queue.wait(second);
  });
  queue.deny_all("Corvandel quit before a decision");
  waiter.join();
  EXPECT_EQ(outcomes[0], Resolution::denied("Corvandel quit before a decision"));
  EXPECT_EQ(outcomes[1], Resolution::denied("Corvandel quit before a decision"));
  EXPECT_EQ(queue.wait(decided), allow());
}

TEST(ApprovalsQueue, AClosedQueueDeniesWhatWaitsAndWhatComesLater) {
  Queue queue;
  const std::string waiting = queue.submit(request("Bash")).id;
  queue.close("Corvandel quit before a decision");
  const std::string late = queue.submit(request("Edit")).id;
  EXPECT_TRUE(queue.pending().empty());
  EXPECT_EQ(queue.wait(waiting), Resolution::denied("Corvandel quit before a decision"));
  EXPECT_EQ(queue.wait(late), Resolution::denied("Corvandel quit before a decision"));
}

TEST(ApprovalsQueue, RememberKeysPreferANonEmptyChat) {
  EXPECT_EQ(remember_key("c", "r"), "c");
  EXPECT_EQ(remember_key("", "r"), "r");
  EXPECT_EQ(remember_key(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(remember_key("", ""), std::nullopt);
}

}  // namespace
}  // namespace corvandel::control::approvals
