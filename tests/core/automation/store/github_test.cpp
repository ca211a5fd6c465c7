// GitHub runs: one waiting event of the current watch generation per run,
// oldest first, reserved together with the run.
#include <gtest/gtest.h>

#include "core/automation/github_store/github_store.h"
#include "core/base/util/uuid.h"
#include "tests/core/automation/store/fixture.h"

namespace corvandel::automations::test {
namespace {

class GithubRuns : public StoreTest {
 protected:
  // Everything but the number is fixed, so a test can build the same event again and compare it
  // with the one a run carries.
  github_trigger::GithubEvent event(std::uint64_t number) {
    github_trigger::GithubEvent e;
    e.key = "octo/widgets#" + std::to_string(number);
    e.repository = "octo/widgets";
    e.number = number;
    e.title = "Issue " + std::to_string(number);
    e.url = "https://github.com/octo/widgets/issues/" + std::to_string(number);
    e.author = "octocat";
    e.labels = {"bot"};
    e.created_at = kTen;
    e.updated_at = kTen;
    return e;
  }

  // What a check stores: returns the event row's id.
  std::string store_event(const Automation& automation, const std::string& generation,
                          const github_trigger::GithubEvent& e, std::int64_t created_at) {
    const std::string id = util::new_uuid_v4();
    // run_id is left out and stays NULL, which marks the event as waiting. Queueing a run fills it
    // in.
    auto stmt = value_of(db().prepare(
        "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6)"));
    check(stmt.bind_text(1, id));
    check(stmt.bind_text(2, automation.id));
    check(stmt.bind_text(3, generation));
    check(stmt.bind_text(4, e.key));
    check(stmt.bind_text(5, github_trigger::to_compact_json(e)));
    check(stmt.bind_int64(6, created_at));
    check(stmt.run());
    return id;
  }

  std::string generation(const Automation& automation) {
    return value_of(github_store::state(db(), automation.id)).value().generation;
  }

  Result<AutomationRun> queue_github(const Automation& automation) {
    return queue(store_, project_, automation.id, QueueTrigger::github(), kTen, kOwner);
  }

  // A run has to be started before its end is recorded. With the status Exited it no longer keeps
  // its automation busy, so the next event can be queued.
  void finish(AutomationRun run) {
    run = value_of(start_automation_run(store_, run.id, kTen));
    run.status = RunStatus::Exited;
    check(record_automation_run(store_, run));
  }
};

// Rows go by creation time, and those with equal times by the order of insertion. Event 4 is five
// milliseconds older and comes first; events 3 and 2 share kTen and follow as they were inserted.
// The ids are random and the numbers run against that order, so neither can explain the result.
TEST_F(GithubRuns, EventsOfTheCurrentGenerationAreTakenOldestFirst) {
  const Automation watch = create(watch_config());
  const std::string current = generation(watch);
  // This is the oldest row of all, so it would be taken first if the generation were ignored.
  store_event(watch, util::new_uuid_v4(), event(1), kTen - 10);  // an earlier watch's
  const std::string second = store_event(watch, current, event(3), kTen);
  const std::string third = store_event(watch, current, event(2), kTen);
  const std::string first = store_event(watch, current, event(4), kTen - 5);

  for (const auto& [event_id, number] : {std::pair{first, 4}, std::pair{second, 3}, std::pair{third, 2}}) {
    // Looking at the next event does not reserve it: the queue call below still gets the same one.
    const auto waiting = value_of(github_store::next_event(db(), watch.id));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->id, event_id);
    const AutomationRun run = value_of(queue_github(watch));
    EXPECT_EQ(run.trigger, RunTrigger::Github);
    EXPECT_EQ(run.scheduled_at, kTen);
    ASSERT_TRUE(run.trigger_event);
    EXPECT_EQ(*run.trigger_event, event(number));
    // The event row now points at its run, and that reservation is what keeps it from being taken
    // again.
    EXPECT_EQ(text("SELECT run_id FROM automation_github_events WHERE id='" + event_id + "'"), run.id);
    // One run at a time per automation.
    auto busy = queue_github(watch);
    ASSERT_FALSE(busy);
    ASSERT_NE(busy.error().find<QueueUnavailable>(), nullptr);
    EXPECT_EQ(busy.error().find<QueueUnavailable>()->kind, QueueUnavailable::Kind::Busy);
    finish(run);
  }
  auto none = queue_github(watch);
  ASSERT_FALSE(none);
  ASSERT_NE(none.error().find<QueueUnavailable>(), nullptr);
  EXPECT_EQ(none.error().find<QueueUnavailable>()->kind, QueueUnavailable::Kind::NotDue);
  // The one event still waiting belongs to the other generation. It is neither queued nor removed.
  EXPECT_EQ(integer("SELECT count(*) FROM automation_github_events WHERE run_id IS NULL"), 1);
}

TEST_F(GithubRuns, OnlyAnEnabledWatchQueuesAndABadEventChangesNothing) {
  const Automation interval = create(command_config());
  EXPECT_EQ(queue_github(interval).error().full_message(), "This automation has no GitHub watch");

  AutomationConfig paused = watch_config();
  paused.enabled = false;
  const Automation disabled = create(paused);
  // A watch saved while paused has no poll state, hence no generation whose events could be
  // queued.
  EXPECT_FALSE(value_of(github_store::state(db(), disabled.id)));
  EXPECT_EQ(queue_github(disabled).error().find<QueueUnavailable>()->kind, QueueUnavailable::Kind::NotDue);

  const Automation watch = create(watch_config());
  const std::string broken = store_event(watch, generation(watch), event(1), kTen);
  // The record is still valid JSON, but its key is a number where text is expected, so the failure
  // lies in reading the event.
  exec("UPDATE automation_github_events SET record='{\"key\":1}' WHERE id='" + broken + "'");
  const std::string before = dump(db());
  auto refused = queue_github(watch);
  ASSERT_FALSE(refused);
  // A damaged event must not look like an ordinary refusal such as NotDue or Busy, or a caller
  // would take it for nothing to do. The dump below shows that no run was left and the event was
  // not reserved.
  EXPECT_EQ(refused.error().find<QueueUnavailable>(), nullptr) << refused.error().full_message();
  EXPECT_EQ(dump(db()), before);
}

}  // namespace
}  // namespace corvandel::automations::test
