/*
 * Exercises the queue that holds a tool request until someone allows or denies it. A request is
 * submitted, a waiter blocks on its id, and a decision, an expiry, a withdrawal or a closing of
 * the queue ends the wait. A decided request leaves the pending list at once, but its outcome is
 * kept until a waiter collects it, so deciding and waiting may come in either order. Subscribers
 * and the machine notes are recorded in one list, which lets the tests check their order against
 * each other.
 */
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

// Leaves the id and both times alone, since submit is what fills them in.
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
  // The notes are set for the whole process, so only one listener can hear them at a time. The
  // queue keeps a callback that points at this object: declare the listener after its queue and do
  // not change the queue once the listener is gone.
  explicit Listeners(Queue& queue) {
    set_machine_notes(MachineNotes{
        [this](const ApprovalRequest& r) { record("requested " + r.id); },
        [this](const std::string& id, bool allowed, bool remembered) {
          record("resolved " + id + (allowed ? " allowed" : " not allowed") + (remembered ? " remembered" : ""));
        }});
    queue.subscribe([this](const Change& change) {
      std::string line;
      // Ids are joined without a separator, which reads well only while a change holds a single
      // id.
      for (const auto& r : change.added) line += "added " + r.id;
      for (const auto& id : change.removed) line += "removed " + id;
      record(line);
    });
  }
  // The notes point at this object and would otherwise outlive it.
  ~Listeners() { set_machine_notes({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Empties the list as it reads it, so the next call gives only what came in between.
    return std::exchange(heard_, {});
  }

 private:
  void record(std::string line) {
    // Callbacks can run on a waiter's thread, for a withdrawal for example, while the test reads
    // the list.
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST(ApprovalsQueue, SubmitFillsTheIdAndTimesAndTheRecordKeepsItsKeysInOrder) {
  Queue queue;
  ApprovalRequest stored = queue.submit(request("Bash", "c1"));
  // The length of a UUID as text: 32 digits and four hyphens.
  EXPECT_EQ(stored.id.size(), 36u);
  // A request lives for 600 seconds unless the queue is given another time.
  EXPECT_EQ(stored.expires_at, stored.created_at + 600);
  // Compared as text because the order of the keys counts. A missing run is written as null, not
  // left out.
  EXPECT_EQ(stored.to_json().dump(),
            R"({"id":")" + stored.id + R"(","source":"claude","chatId":"c1","runId":null,"toolName":"Bash",)"
            R"("input":{"command":"ls"},"createdAt":)" + std::to_string(stored.created_at) +
                R"(,"expiresAt":)" + std::to_string(stored.expires_at) + "}");
  ApprovalRequest named = request("Edit");
  // An id that is already set is kept, and only an empty one is replaced.
  named.id = "given";
  EXPECT_EQ(queue.submit(named).id, "given");
  EXPECT_EQ(queue.pending().size(), 2u);
}

TEST(ApprovalsQueue, ADecisionWakesItsWaiterAndTheRequestLeavesThePendingListAtOnce) {
  Queue queue;
  Listeners heard(queue);
  const std::string id = queue.submit(request("Bash", "c1")).id;
  Resolution outcome;
  // The thread may begin to wait before or after the decision below; the outcome is the same,
  // because it is kept until collected.
  std::thread waiter([&] { outcome = queue.wait(id); });
  auto decided = queue.decide(id, allow());
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->tool_name, "Bash");
  EXPECT_TRUE(queue.pending().empty());
  // The join makes it safe to read the outcome that the other thread wrote.
  waiter.join();
  EXPECT_EQ(outcome, allow());
  // Subscribers hear of a request before the machine notes do, and of its removal before the notes
  // hear how it ended.
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"added " + id, "requested " + id, "removed " + id,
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
  // Nobody was waiting when the decision fell, so it was kept, and the refused second decision has
  // not changed it.
  EXPECT_EQ(queue.wait(id), Resolution::denied("no"));
}

TEST(ApprovalsQueue, WaitingEndsInADenialForAnUnknownOrExpiredRequest) {
  Queue queue;
  // An unknown id is denied at once; blocking on it would never end.
  EXPECT_EQ(queue.wait("never-submitted"), Resolution::denied("approval was cancelled"));

  // A time to live of nothing: the deadline has passed when the waiter looks.
  Queue expiring(std::chrono::seconds(0));
  Listeners heard(expiring);
  const std::string id = expiring.submit(request("Bash")).id;
  EXPECT_EQ(expiring.pending().size(), 1u);  // listed until its waiter looks
  // The wait itself notices the expiry, drops the request and tells the listeners, with no
  // decision from anyone.
  EXPECT_EQ(expiring.wait(id), Resolution::denied("no decision before the approval expired"));
  EXPECT_TRUE(expiring.pending().empty());
  EXPECT_FALSE(expiring.decide(id, allow()));
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"added " + id, "requested " + id, "removed " + id,
                                                    "resolved " + id + " not allowed"}));
}

TEST(ApprovalsQueue, AnAllowWithRememberIsKeptForTheChatElseTheRunAndNeverForADeny) {
  struct Case {
    std::optional<std::string> chat, run;
    Resolution resolution;
    std::optional<std::string> key;  // where "Bash" is remembered afterwards
  };
  // The chat is used when it has text, otherwise the run, and with neither nothing is kept. The
  // remember flag on a denial is ignored, so a refusal never turns into a standing answer.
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
      // An empty optional equals no string, so the rows without a key expect false for each of
      // these, the empty string included.
      EXPECT_EQ(queue.remembered(key, "Bash"), c.key == key) << key;
      // The tool's name is matched by exact case.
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
  // One thread can wait for both in turn: the second denial is kept until the first wait has
  // returned.
  std::thread waiter([&] {
    outcomes[0] = queue.wait(first);
    outcomes[1] = queue.wait(second);
  });
  queue.deny_all("Corvandel quit before a decision");
  waiter.join();
  EXPECT_EQ(outcomes[0], Resolution::denied("Corvandel quit before a decision"));
  EXPECT_EQ(outcomes[1], Resolution::denied("Corvandel quit before a decision"));
  // This one was decided before deny_all, so its allow stands.
  EXPECT_EQ(queue.wait(decided), allow());
}

TEST(ApprovalsQueue, AClosedQueueDeniesWhatWaitsAndWhatComesLater) {
  Queue queue;
  Listeners heard(queue);
  const std::string waiting = queue.submit(request("Bash")).id;
  queue.close("Corvandel quit before a decision");
  // A closed queue still takes the request and gives it an id; the denial is only seen by waiting
  // on it.
  const std::string late = queue.submit(request("Edit")).id;
  EXPECT_TRUE(queue.pending().empty());
  // The late one never waited, so the window never hears of it.
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"added " + waiting, "requested " + waiting, "removed " + waiting,
                                                    "resolved " + waiting + " not allowed", "requested " + late}));
  EXPECT_EQ(queue.wait(waiting), Resolution::denied("Corvandel quit before a decision"));
  // Both get the reason given to close, the late request as well.
  EXPECT_EQ(queue.wait(late), Resolution::denied("Corvandel quit before a decision"));
}

TEST(ApprovalsQueue, LimitsCountWhatWaitsPerChatAndInAll) {
  Queue queue;
  // At most two waiting for one chat and three in all.
  const Limits limits{2, 3};
  ASSERT_TRUE(queue.submit_within(request("Bash", "c1"), limits));
  const std::string decided = queue.submit_within(request("Bash", "c1"), limits)->id;
  auto third = queue.submit_within(request("Bash", "c1"), limits);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message,
            "2 approvals already wait for chat c1, the most one chat may have; decide or let some expire first");
  // A decision frees a place; so does a request of another chat count
  // against the total only.
  ASSERT_TRUE(queue.decide(decided, allow()));
  // The decision left one waiting for c1, so this makes two again, and the run's request below
  // makes three in all. The next one is the first for c2, so only the total can refuse it.
  ASSERT_TRUE(queue.submit_within(request("Bash", "c1"), limits));
  ASSERT_TRUE(queue.submit_within(request("Bash", std::nullopt, "r1"), limits));
  auto over = queue.submit_within(request("Bash", "c2"), limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "3 approvals already wait, the most Corvandel keeps; decide or let some expire first");
  // The window's own chat runs are never refused.
  queue.submit(request("Bash", "c2"));
  EXPECT_EQ(queue.pending().size(), 4u);
}

TEST(ApprovalsQueue, AWithdrawnRequestIsDroppedAndDenied) {
  Queue queue;
  Listeners heard(queue);
  const std::string id = queue.submit(request("Bash", "c1")).id;
  std::stop_source asker;
  Resolution outcome;
  std::thread waiter([&] { outcome = queue.wait(id, asker.get_token()); });
  // Throws away the two lines from submitting. Nothing later can be lost, since the removal only
  // follows the stop request below.
  heard.take();
  // Before or during the wait: either way the request goes.
  asker.request_stop();
  waiter.join();
  EXPECT_EQ(outcome, Resolution::denied("approval was withdrawn: its asker went away"));
  EXPECT_TRUE(queue.pending().empty());
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"removed " + id, "resolved " + id + " not allowed"}));
  // The request is gone for good, so a decision that comes after the withdrawal is refused.
  EXPECT_FALSE(queue.decide(id, allow()));
}

TEST(ApprovalsQueue, TheChangeKeepsTheRecordsAndNamesTheRemovedIds) {
  Queue queue;
  ApprovalRequest stored = queue.submit(request("Bash"));
  // The added side carries whole records, the removed side ids alone, as a removed record is no
  // longer needed to name it.
  EXPECT_EQ(to_json(Change{{stored}, {"gone"}}),
            (nlohmann::ordered_json{{"added", {stored.to_json()}}, {"removed", {"gone"}}}));
}

TEST(ApprovalsQueue, RememberKeysPreferANonEmptyChat) {
  // An empty string counts as missing, for the run as for the chat, so the result is either text
  // or nothing and never an empty key.
  EXPECT_EQ(remember_key("c", "r"), "c");
  EXPECT_EQ(remember_key("", "r"), "r");
  EXPECT_EQ(remember_key(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(remember_key("", ""), std::nullopt);
}

}  // namespace
}  // namespace corvandel::control::approvals
