// The poll state around one check: which watch is due, what a successful
// or failed check records, and what the window is shown.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/base/redact/redact.h"
#include "tests/core/automation/github_store/fixture.h"

namespace corvandel::automations::test {
namespace {

using github_trigger::PollError;

// The tests play the part of the checker: they read a job, hand back a made-up result or error for
// it, and compare the stored state. A job is a snapshot, so keeping an old one is how they produce
// a stale result.
class Polls : public WatchTest {
 protected:
  // Gives nullopt when no watch is due, and expects that the lookup paused nothing on the way.
  std::optional<std::string> due_id(std::int64_t now) {
    const github_store::DuePoll due = value_of(github_store::due_github_poll(store_, now));
    EXPECT_TRUE(due.paused.empty());
    if (!due.job) return std::nullopt;
    return due.job->automation.id;
  }

  // Passes on the automation and state as they were when the check started, not as they are now,
  // which lets a test report a failure late.
  void fail_check(const github_store::PollJob& started, const Error& error, std::int64_t now) {
    check(github_store::fail_github_poll(store_, started.automation, started.state, error, now));
  }

  void set_next_run(const Automation& automation, std::int64_t at) {
    exec("UPDATE automations SET next_run_at=" + std::to_string(at) + " WHERE id='" + automation.id + "'");
  }
};

TEST_F(Polls, TheMostOverdueWatchIsDueOnceTheGlobalBackOffHasPassed) {
  const Automation first = create(watch_config());
  const Automation second = create(watch_config());
  const Automation interval = create(command_config());
  // An interval automation and a disabled watch are both an hour overdue. Neither may be returned,
  // although they come before the two real candidates.
  set_next_run(interval, kTen - kHour);
  AutomationConfig off = watch_config();
  off.enabled = false;
  const Automation disabled = create(off);
  set_next_run(disabled, kTen - kHour);

  // The new watches become due at kTen exactly, so one millisecond earlier there is nothing to do.
  EXPECT_EQ(due_id(kTen - 1), std::nullopt);
  // Same next check: the watch saved first wins.
  EXPECT_EQ(due_id(kTen), first.id);
  set_next_run(first, kTen + kMinute);
  EXPECT_EQ(due_id(kTen), second.id);

  // The global limit is inclusive: at kTen + 9 every watch is held back, at kTen + 10 the overdue
  // one is returned again. The first watch stays out of it, as its next check is a minute after
  // kTen.
  exec("UPDATE automation_github_runtime SET not_before=" + std::to_string(kTen + 10));
  EXPECT_EQ(due_id(kTen + 9), std::nullopt);
  EXPECT_EQ(due_id(kTen + 10), second.id);

  const github_store::PollJob found = job(second);
  EXPECT_EQ(found.automation.version, second.version);
  EXPECT_EQ(found.state.generation, poll_state(second).generation);
  // An automation without a watch and an unknown id both give an empty result and not an error.
  EXPECT_EQ(value_of(github_store::github_poll_job(store_, interval.id)), std::nullopt);
  EXPECT_EQ(value_of(github_store::github_poll_job(store_, "no-such-automation")), std::nullopt);
}

TEST_F(Polls, ADueWatchThatCannotBeCheckedIsPausedAndTheNextOneIsDue) {
  struct Case {
    const char* name;
    std::string damage;  // SQL with $ for the automation id
    // Looked for anywhere in the message, behind the fixed opening that all pauses share.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no poll state", "DELETE FROM automation_github_polls WHERE automation_id='$'",
       "GitHub watch has no durable cursor"},
      {"poll record of another shape", "UPDATE automation_github_polls SET record='{\"automationId\":1}' WHERE automation_id='$'",
       "Conversion error from type Text at index: 0"},
      {"poll record not JSON", "UPDATE automation_github_polls SET record='{' WHERE automation_id='$'",
       "Conversion error from type Text at index: 0"},
      {"definition that no longer reads",
       "UPDATE automations SET config=json_set(config,'$.name',json('[1]')) WHERE id='$'",
       "Conversion error from type Text at index: 3"},
  };
  std::vector<Automation> broken;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    broken.push_back(create(watch_config()));
    // Each watch is due one millisecond after the one before, so the pauses come back in the order
    // of the cases and can be compared by index.
    set_next_run(broken.back(), kTen - kHour + static_cast<std::int64_t>(i));
    std::string sql = cases[i].damage;
    // Replaces the last $ only, because the SQL may hold a JSON path such as $.name before the
    // placeholder.
    sql.replace(sql.rfind('$'), 1, broken.back().id);
    exec(sql);
  }
  // A definition that is not JSON at all stays with the interval sweep.
  const Automation garbled = create(command_config());
  exec("UPDATE automations SET config='not json',next_run_at=0 WHERE id='" + garbled.id + "'");
  const Automation healthy = create(watch_config());

  const github_store::DuePoll due = value_of(github_store::due_github_poll(store_, kTen));
  // A single call pauses all four broken watches and still returns the healthy one behind them.
  ASSERT_TRUE(due.job);
  EXPECT_EQ(due.job->automation.id, healthy.id);
  ASSERT_EQ(due.paused.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(due.paused[i].automation_id, broken[i].id);
    const std::string message = due.paused[i].reason.full_message();
    // A search from the end limited to position 0 matches only at the start, so this tests the
    // prefix.
    EXPECT_EQ(message.rfind("Paused automation " + broken[i].id + " because it cannot run as stored: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(cases[i].reason), std::string::npos) << message;
    EXPECT_EQ(column(broken[i], "enabled"), 0);
    EXPECT_EQ(column(broken[i], "version"), broken[i].version + 1);
  }
  EXPECT_EQ(column(garbled, "enabled"), 1);
  // The paused watches do not come up a second time; due_id() would fail on any new pause.
  EXPECT_EQ(due_id(kTen), healthy.id);

  // Enabling the watch without a poll state again gives it a fresh one.
  const Automation paused = value_of(automation(store_, project_, broken[0].id));
  const Automation resumed = edit(paused, watch_config(), kTen);
  // The old cursor was lost with the deleted row, so the new one starts at the time of the save.
  EXPECT_EQ(poll_state(resumed).cursor_at, kTen);
}

TEST_F(Polls, ACheckStoresItsNewEventsAndMovesTheWatchOn) {
  const Automation watch = create(watch_config());
  github_trigger::PollState earlier = poll_state(watch);
  // A history of failures is planted first, to show that one successful check clears both the
  // count and the message.
  earlier.failures = 3;
  earlier.error = "GitHub is down. Will retry with backoff.";
  check(github_store::write_state(db(), earlier));

  const github_store::PollJob started = job(watch);
  const std::int64_t now = kTen + 10'000;
  // The numbers are out of order on purpose: events are stored in the order of the batch, which
  // the rowid query below confirms.
  ASSERT_TRUE(apply(started, batch({event(7), event(3)}, kTen + 5 * kMinute), now));

  // Built from the state before the check, so a field that is not set here, such as the
  // generation, must come through unchanged.
  github_trigger::PollState expected = started.state;
  expected.cursor_at = kTen + 5 * kMinute;
  expected.etag = "W/\"abc\"";
  expected.etag_endpoint = "repos/octo/widgets/issues?per_page=100";
  expected.last_checked_at = now;
  expected.failures = 0;
  expected.error.reset();
  expected.pending = 2;
  EXPECT_EQ(poll_state(watch), expected);
  // Counted from the time of this check and not from when it was due: kTen + 10 seconds + 5
  // minutes.
  EXPECT_EQ(column(watch, "next_run_at"), now + 5 * kMinute);
  auto stored = value_of(db().prepare(
      "SELECT record,created_at,generation FROM automation_github_events ORDER BY rowid"));
  for (const std::uint64_t number : {7u, 3u}) {
    ASSERT_EQ(value_of(stored.step()), util::StepResult::Row);
    EXPECT_EQ(stored.column_text(0), github_trigger::to_compact_json(event(number)));
    EXPECT_EQ(stored.column_int64(1), now);
    EXPECT_EQ(stored.column_text(2), started.state.generation);
  }

  // A result of a check that began before this one was recorded is stale.
  const std::string before = dump(db());
  // The job was read before the last result was stored, so its state no longer matches. The call
  // reports false, not an error, and writes nothing at all, not even the time of the check.
  EXPECT_FALSE(apply(started, batch({event(9)}, kTen + 9 * kMinute), now + 1));
  EXPECT_EQ(dump(db()), before);

  // The cursor never goes back, a stored event is not stored again, waiting
  // or taken by a run, and GitHub's longer poll interval wins.
  const AutomationRun taken = value_of(queue(store_, project_, watch.id, QueueTrigger::github(), now, kOwner));
  EXPECT_EQ(taken.trigger_event, event(7));
  // One event that waits, one that a run has taken and one that is new, with a cursor five minutes
  // behind the stored one.
  github_trigger::PollBatch next = batch({event(3), event(7), event(8)}, kTen);
  next.poll_interval_ms = 15 * kMinute;
  // A batch without a tag clears the stored tag; the old one is not kept.
  next.etag.reset();
  next.etag_endpoint.reset();
  ASSERT_TRUE(apply(job(watch), next, now + kMinute));
  const github_trigger::PollState after = poll_state(watch);
  EXPECT_EQ(after.cursor_at, kTen + 5 * kMinute);
  EXPECT_EQ(after.etag, std::nullopt);
  // Events 3 and 8 wait. With event 7, which its run still holds, the table has three rows.
  EXPECT_EQ(after.pending, 2u);
  EXPECT_EQ(waiting(watch), 2);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_github_events"), 3);
  // The watch's own interval is 5 minutes and GitHub asked for 15, so the larger value sets the
  // next check.
  EXPECT_EQ(column(watch, "next_run_at"), now + kMinute + 15 * kMinute);
}

TEST_F(Polls, AResultForAChangedAutomationOrWatchIsDropped) {
  struct Case {
    const char* name;
    // Applied between the start of the check and its result.
    std::function<void(const Automation&)> change;
  };
  // Each change breaks a different part of the match between job and row. Saving again changes the
  // version and a reset also changes the generation. The SQL update touches neither, so there the
  // enabled flag alone must stop the result.
  const std::vector<Case> cases = {
      {"saved again", [&](const Automation& a) { edit(a, watch_config(), kTen); }},
      {"watch reset",
       [&](const Automation& a) {
         AutomationConfig config = watch_config();
         std::get<github_trigger::Trigger::Github>(config.trigger.value).watch.labels = {"other"};
         edit(a, config, kTen);
       }},
      {"disabled", [&](const Automation& a) { exec("UPDATE automations SET enabled=0 WHERE id='" + a.id + "'"); }},
      {"deleted", [&](const Automation& a) { check(delete_automation(store_, project_, a.id, a.version, 1000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Automation watch = create(watch_config());
    const github_store::PollJob started = job(watch);
    c.change(watch);
    const std::string before = dump(db());
    EXPECT_FALSE(apply(started, batch({event(1)}, kTen + kMinute), kTen));
    // A dropped result leaves no trace, whichever way the automation was changed.
    EXPECT_EQ(dump(db()), before);
    EXPECT_EQ(waiting(watch), 0);
  }
}

TEST_F(Polls, AtMostOneHundredEventsWaitAndTheCursorHoldsUntilRunsTakeThem) {
  struct Case {
    const char* name;
    std::uint64_t waiting_before;
    std::uint64_t new_events;
    // How many of the new events still fit. With 30 waiting, 80 new ones meet 70 free places, so
    // 70 are stored and 10 are left out.
    std::int64_t stored;
    // True when at least one event found no place. Reaching exactly one hundred, as with 99 and 1,
    // is not an overflow.
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"30 waiting, 80 new", 30, 80, 70, true},
      {"100 waiting, 1 new", 100, 1, 0, true},
      {"99 waiting, 1 new", 99, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Automation watch = create(watch_config());
    store_waiting(watch, events(1, c.waiting_before));
    const github_store::PollJob started = job(watch);
    // Numbered from 1000 so that none of them is the same event as one already waiting, which
    // would be skipped and spoil the count.
    const github_trigger::PollBatch found = batch(events(1000, c.new_events), kTen + kHour);
    // An overflow is still an accepted result: it counts as a check and sets the next one as
    // usual.
    ASSERT_TRUE(apply(started, found, kTen + kMinute));
    EXPECT_EQ(waiting(watch), static_cast<std::int64_t>(c.waiting_before) + c.stored);
    const github_trigger::PollState after = poll_state(watch);
    EXPECT_EQ(after.pending, c.waiting_before + static_cast<std::uint64_t>(c.stored));
    EXPECT_EQ(after.last_checked_at, kTen + kMinute);
    EXPECT_EQ(column(watch, "next_run_at"), kTen + kMinute + 5 * kMinute);
    // The events that did not fit exist only on GitHub. The cursor must stay so that they are read
    // again, and the tag must go, or GitHub could answer that nothing has changed and they would
    // never arrive.
    if (c.overflow) {
      EXPECT_EQ(after.error, std::string(github_store::kEventsWaiting));
      EXPECT_EQ(after.cursor_at, started.state.cursor_at);
      EXPECT_EQ(after.etag, std::nullopt);
      EXPECT_EQ(after.etag_endpoint, std::nullopt);
      // The same activity read again stores nothing new.
      ASSERT_TRUE(apply(job(watch), found, kTen + 2 * kMinute));
      EXPECT_EQ(waiting(watch), static_cast<std::int64_t>(c.waiting_before) + c.stored);
      EXPECT_EQ(poll_state(watch).error, std::string(github_store::kEventsWaiting));
    } else {
      EXPECT_EQ(after.error, std::nullopt);
      // Everything was stored, so the cursor may move to the end of the batch.
      EXPECT_EQ(after.cursor_at, kTen + kHour);
    }
  }
}

TEST_F(Polls, ABatchOverAThousandEventsOrForAWatchlessDefinitionIsRefused) {
  const Automation watch = create(watch_config());
  // A thousand events is the largest batch taken. Of these, the first hundred are stored and the
  // rest overflow.
  ASSERT_TRUE(apply(job(watch), batch(events(1, 1000), kTen + kMinute), kTen + kMinute));
  EXPECT_EQ(waiting(watch), 100);

  const Automation other = create(watch_config());
  const std::string before = dump(db());
  const github_store::PollJob started = job(other);
  auto too_many = github_store::apply_github_poll(store_, started.automation, started.state,
                                                  batch(events(1, 1001), kTen + kMinute), kTen + kMinute);
  // A batch that is too large is an error, whereas a stale result is only reported as false.
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().full_message(), "GitHub batch exceeds 1,000 events");

  // The copy keeps its id and version, so the missing trigger is the only thing to object to.
  Automation watchless = started.automation;
  watchless.config.trigger = github_trigger::Trigger{};
  auto refused = github_store::apply_github_poll(store_, watchless, started.state, batch({event(1)}, kTen), kTen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "This definition has no GitHub watch");
  EXPECT_EQ(dump(db()), before);
}

TEST_F(Polls, GitHubsRateLimitHoldsEveryWatchBackAndNeverMovesEarlier) {
  const Automation watch = create(watch_config());
  EXPECT_EQ(not_before(), 0);
  // No events, so the limit is the only news in this result.
  github_trigger::PollBatch limited = batch({}, kTen);
  limited.not_before = kTen + kHour;
  ASSERT_TRUE(apply(job(watch), limited, kTen));
  EXPECT_EQ(not_before(), kTen + kHour);

  // Even a stale result moves it, but never back.
  limited.not_before = kTen + 2 * kHour;
  github_store::PollJob stale = job(watch);
  // A generation that no watch has makes this result stale.
  stale.state.generation = util::new_uuid_v4();
  // The result is refused and the limit is stored all the same, because it holds for all watches
  // and not just for the one that was checked.
  EXPECT_FALSE(apply(stale, limited, kTen));
  EXPECT_EQ(not_before(), kTen + 2 * kHour);
  // One minute is less than the two hours already recorded, so the later time stays.
  limited.not_before = kTen + kMinute;
  ASSERT_TRUE(apply(job(watch), limited, kTen));
  EXPECT_EQ(not_before(), kTen + 2 * kHour);
}

TEST_F(Polls, FailedChecksBackOffAndTheFifthInARowPausesTheWatch) {
  const Automation watch = create(watch_config());
  // The same snapshot is used for all five failures. Its own count stays at 0, so the rising
  // number must come from the stored row.
  const github_store::PollJob started = job(watch);
  struct Step {
    std::int64_t delay_minutes;
    bool paused;
  };
  // The delays fit a doubling of 2, 4, 8, 16 and 32 minutes that never drops below the watch's
  // 5-minute interval, which is why the first two are both 5.
  const std::vector<Step> steps = {{5, false}, {5, false}, {8, false}, {16, false}, {32, true}};
  const std::int64_t now = kTen + kMinute;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    fail_check(started, Error::msg("GitHub is down."), now);
    const github_trigger::PollState after = poll_state(watch);
    EXPECT_EQ(after.failures, i + 1);
    EXPECT_EQ(after.last_checked_at, now);
    EXPECT_EQ(after.error, steps[i].paused ? "GitHub is down. Watch paused. Resolve the error, then reload and "
                                             "enable it to retry."
                                           : "GitHub is down. Will retry with backoff.");
    // The next check is moved even by the failure that pauses the watch.
    EXPECT_EQ(column(watch, "next_run_at"), now + steps[i].delay_minutes * kMinute);
    EXPECT_EQ(column(watch, "enabled"), steps[i].paused ? 0 : 1);
    // Failures alone leave the version as it is; only the pause raises it, since it changes the
    // automation itself.
    EXPECT_EQ(column(watch, "version"), watch.version + (steps[i].paused ? 1 : 0));
    // Cursor, generation and pending stay.
    EXPECT_EQ(after.cursor_at, started.state.cursor_at);
    EXPECT_EQ(after.generation, started.state.generation);
  }
  // The paused watch records no failure of a check started before.
  const std::string before = dump(db());
  // The late failure is dropped quietly: the call succeeds and the database stays the same.
  fail_check(started, Error::msg("Late"), now + 1);
  EXPECT_EQ(dump(db()), before);
  // These are plain errors without GitHub's typed details, so they hold back only this watch and
  // not the others.
  EXPECT_EQ(not_before(), 0);

  // Enabling it again keeps the cursor and clears the failures.
  const Automation resumed = edit(value_of(automation(store_, project_, watch.id)), watch_config(), kTen + kHour);
  EXPECT_EQ(poll_state(resumed).failures, 0u);
  EXPECT_EQ(poll_state(resumed).error, std::nullopt);
  EXPECT_EQ(poll_state(resumed).generation, started.state.generation);
}

TEST_F(Polls, WhatGitHubReportsDecidesPauseDelayAndTheGlobalBackOff) {
  struct Case {
    const char* name;
    // In order: the message, the wait in milliseconds, whether it is a rate limit, and whether it
    // is permanent.
    PollError reported;
    std::uint32_t failures_before;
    bool stale;
    std::int64_t delay;  // none recorded when stale
    bool paused;
    std::int64_t not_before;  // relative to now; 0 for none
  };
  // A permanent error pauses at the first failure. A wait longer than the usual delay replaces it,
  // so 20 minutes wins over 5, while 10 seconds is raised to 5 minutes for the watch and the
  // global limit alike. For a stale check only the global limit is set, here to one minute instead
  // of 10 seconds. At the highest count the delay stops growing at 64 minutes.
  const std::vector<Case> cases = {
      {"permanent", {"Not found.", 0, false, true}, 0, false, 5 * kMinute, true, 0},
      {"longer retry", {"Slow down.", 20 * kMinute, false, false}, 0, false, 20 * kMinute, false, 0},
      {"rate limited", {"Rate limited.", 10'000, true, false}, 0, false, 5 * kMinute, false, 5 * kMinute},
      {"rate limited, stale", {"Rate limited.", 10'000, true, false}, 0, true, 0, false, kMinute},
      {"failures at their ceiling", {"Broken.", 0, false, false}, std::numeric_limits<std::uint32_t>::max(), false,
       64 * kMinute, true, 0},
  };
  const std::int64_t now = kTen + kHour;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit never moves back, so without this the 5 minutes of one case would hide the single
    // minute expected in the stale one.
    exec("UPDATE automation_github_runtime SET not_before=0");
    const Automation watch = create(watch_config());
    github_trigger::PollState stored = poll_state(watch);
    stored.failures = c.failures_before;
    check(github_store::write_state(db(), stored));
    github_store::PollJob started = job(watch);
    if (c.stale) started.state.generation = util::new_uuid_v4();
    // The typed error sits below another message here, and its details must still be found.
    fail_check(started, c.reported.to_error().context("GitHub check failed"), now);

    EXPECT_EQ(not_before(), c.not_before == 0 ? 0 : now + c.not_before);
    const github_trigger::PollState after = poll_state(watch);
    if (c.stale) {
      // Nothing of a stale failure reaches the watch, neither the count nor the message.
      EXPECT_EQ(after, stored);
      continue;
    }
    const std::uint32_t ceiling = std::numeric_limits<std::uint32_t>::max();
    // The count stays at the largest 32-bit value. One more would wrap it to 0 and make a
    // long-broken watch look healthy.
    EXPECT_EQ(after.failures, c.failures_before == ceiling ? ceiling : c.failures_before + 1);
    EXPECT_EQ(column(watch, "next_run_at"), now + c.delay);
    EXPECT_EQ(column(watch, "enabled"), c.paused ? 0 : 1);
    // Only the outermost message is kept.
    EXPECT_EQ(after.error, "GitHub check failed" + std::string(c.paused ? github_store::kWatchPaused
                                                                        : github_store::kWillRetry));
  }
}

TEST_F(Polls, AStoredFailureMessageHasItsSecretsMasked) {
  const Automation watch = create(watch_config());
  const std::string token = "ghp_" + std::string(36, 'a');
  // Two layers, to show that masking applies to the outer message and that the inner one is not
  // stored.
  const Error error = Error::msg("inner detail").context("gh failed with token " + token);
  fail_check(job(watch), error, kTen);
  const std::optional<std::string> stored = poll_state(watch).error;
  ASSERT_TRUE(stored);
  // The expected text is made with the same masking function, so the next check is needed to show
  // that the original text is really absent.
  EXPECT_EQ(*stored, redact::redact("gh failed with token " + token) + std::string(github_store::kWillRetry));
  EXPECT_EQ(stored->find(token), std::string::npos);
  EXPECT_EQ(stored->find("inner detail"), std::string::npos);
}

TEST_F(Polls, TheWindowSeesEveryLiveWatchOfTheProjectWithItsWaitingEvents) {
  const Automation counted = create(watch_config());
  store_waiting(counted, events(1, 3));
  // One taken by a run, one of an earlier watch generation.
  value_of(queue(store_, project_, counted.id, QueueTrigger::github(), kTen, kOwner));
  // The run took event(1) and this moves event(2) to another generation. Only event(3) is left to
  // count.
  exec("UPDATE automation_github_events SET generation='" + util::new_uuid_v4() + "' WHERE event_key='" +
       event(2).key + "'");
  const Automation paused = create(watch_config());
  // A permanent error pauses the watch with its first failure. A paused watch is still listed.
  fail_check(job(paused), PollError{"Gone.", 0, false, true}.to_error(), kTen);
  const Automation deleted = create(watch_config());
  check(delete_automation(store_, project_, deleted.id, deleted.version, 1000));
  create(command_config());
  // The same kind of watch, saved under another project directory, must not show up.
  value_of(save_automation(store_, dir_.path() / "elsewhere", std::nullopt, std::nullopt, watch_config(), kTen));

  const auto states = value_of(github_store::github_poll_states(store_, project_));
  // The interval automation, the deleted watch and the one of the other project are all left out.
  ASSERT_EQ(states.size(), 2u);
  for (const github_trigger::PollState& state : states) {
    github_trigger::PollState expected = poll_state(state.automation_id == counted.id ? counted : paused);
    // Pending is set by hand, to 1 for event(3) and to 0 for the paused watch, which never had an
    // event. All other fields must equal the stored state.
    expected.pending = state.automation_id == counted.id ? 1 : 0;
    EXPECT_EQ(state, expected);
  }
}

}  // namespace
}  // namespace corvandel::automations::test
