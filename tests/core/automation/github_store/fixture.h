// Saved GitHub watches in a real workflow store, with the events and
// batches a check hands to the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/automation/github_store/github_store.h"
#include "core/base/util/uuid.h"
#include "tests/core/automation/store/fixture.h"

namespace corvandel::automations::test {

// Adds watch helpers to the store fixture. The usual order in a test is job() to take the state a
// check starts from, batch() to make up what it found, and apply() to hand both to the store; the
// remaining helpers read back the outcome.
class WatchTest : public StoreTest {
 protected:
  // An event of the sample watch for item `number`, updated at `updated`.
  static github_trigger::GithubEvent event(std::uint64_t number, std::int64_t updated = kTen) {
    github_trigger::GithubEvent e;
    // The update time is part of the key, so the same item updated later is a different event,
    // while the same number and time give the same key again.
    e.key = "octo/widgets:" + std::to_string(number) + ":" + std::to_string(updated);
    e.repository = "octo/widgets";
    e.number = number;
    e.title = "Issue " + std::to_string(number);
    e.url = "https://github.com/octo/widgets/issues/" + std::to_string(number);
    e.author = "octocat";
    e.labels = {"bot"};
    e.created_at = updated;
    e.updated_at = updated;
    return e;
  }

  // Events for items first .. first + count - 1.
  static std::vector<github_trigger::GithubEvent> events(std::uint64_t first, std::uint64_t count) {
    std::vector<github_trigger::GithubEvent> list;
    // events(3, 2) gives items 3 and 4, and a count of 0 gives an empty list. They all share the
    // default update time.
    for (std::uint64_t number = first; number < first + count; ++number) list.push_back(event(number));
    return list;
  }

  static github_trigger::PollBatch batch(std::vector<github_trigger::GithubEvent> found, std::int64_t cursor_at) {
    github_trigger::PollBatch result;
    result.events = std::move(found);
    result.etag = "W/\"abc\"";
    result.etag_endpoint = "repos/octo/widgets/issues?per_page=100";
    result.cursor_at = cursor_at;
    return result;
  }

  github_store::PollJob job(const Automation& automation) {
    auto found = value_of(github_store::github_poll_job(store_, automation.id));
    // Throws because GoogleTest's fatal assertions can be used only in functions that return void.
    if (!found) throw std::runtime_error("no poll job for " + automation.id);
    return std::move(*found);
  }

  github_trigger::PollState poll_state(const Automation& automation) {
    auto found = value_of(github_store::state(db(), automation.id));
    if (!found) throw std::runtime_error("no poll state for " + automation.id);
    return std::move(*found);
  }

  // Passes on the automation and state as they were when the check started, not as they are now. A
  // test can therefore change the store between job() and apply() to see how an outdated check is
  // treated.
  bool apply(const github_store::PollJob& started, const github_trigger::PollBatch& result, std::int64_t now) {
    return value_of(github_store::apply_github_poll(store_, started.automation, started.state, result, now));
  }

  std::int64_t waiting(const Automation& automation) {
    return integer("SELECT count(*) FROM automation_github_events WHERE automation_id='" + automation.id +
                   "' AND run_id IS NULL");
  }

  // The name becomes part of the SQL text, since a column name cannot be bound as a parameter.
  // Pass only the fixed name of a column that holds an integer.
  std::int64_t column(const Automation& automation, const std::string& name) {
    return integer("SELECT " + name + " FROM automations WHERE id='" + automation.id + "'");
  }

  std::int64_t not_before() { return value_of(github_store::github_poll_not_before(store_)); }

  // What an earlier check stored.
  void store_waiting(const Automation& automation, const std::vector<github_trigger::GithubEvent>& found,
                     std::int64_t created_at = kTen) {
    // Read once before the loop, so the rows all belong to the generation that is current now. An
    // automation without a poll state throws here, before anything is inserted.
    const std::string generation = poll_state(automation).generation;
    for (const auto& e : found) {
      auto stmt = value_of(
          db().prepare("INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,created_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6)"));
      check(stmt.bind_text(1, util::new_uuid_v4()));
      check(stmt.bind_text(2, automation.id));
      check(stmt.bind_text(3, generation));
      check(stmt.bind_text(4, e.key));
      // The record column holds the whole event as JSON, and its key is stored beside it in
      // event_key. run_id is not in the insert, so waiting() counts these rows as long as the
      // column has no other default.
      check(stmt.bind_text(5, github_trigger::to_compact_json(e)));
      check(stmt.bind_int64(6, created_at));
      check(stmt.run());
    }
  }
};

}  // namespace corvandel::automations::test
