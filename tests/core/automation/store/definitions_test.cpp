// Saving, reading and deleting automation definitions.
#include <gtest/gtest.h>

#include "core/automation/github_store/github_store.h"
#include "core/base/util/uuid.h"
#include "tests/core/automation/store/fixture.h"

namespace corvandel::automations::test {
namespace {

using AutomationStore = StoreTest;

// Slots of an interval automation lie at first_run_at plus whole intervals. A first run that is
// now or still ahead is kept as it is; once it has passed, the next run is the first slot strictly
// after now. A watch is not put on that grid: it is due at its first run, or at now when that has
// passed.
TEST_F(AutomationStore, NewAutomationsAreDueOnTheGridOfTheirFirstRun) {
  struct Case {
    const char* label;
    AutomationConfig config;
    std::int64_t now;
    std::int64_t expected;
  };
  // At 12:30 the hourly slots 10:00, 11:00 and 12:00 have passed, which leaves 13:00. At exactly
  // 12:00 that slot counts as taken too, so 13:00 again. With a one-minute interval, 90.5 seconds
  // after 10:00 lies between the slots at 60 and 120 seconds, so the later one is expected. The
  // watch has a five-minute interval, yet at 10:07 it is due at 10:07 and not at 10:10.
  const Case cases[] = {
      {"half past twelve", command_config(), kTen + 150 * kMinute, kTen + 3 * kHour},
      {"exactly on a slot", command_config(), kTen + 2 * kHour, kTen + 3 * kHour},
      {"before the first run", command_config(), kTen - kHour, kTen},
      {"exactly at the first run", command_config(), kTen, kTen},
      {"one minute interval", command_config(kTen, 1), kTen + 90'500, kTen + 2 * kMinute},
      {"watch first run in the past", watch_config(), kTen + 7 * kMinute, kTen + 7 * kMinute},
      {"watch first run ahead", watch_config(), kTen - kHour, kTen},
  };
  for (const Case& c : cases) {
    const Automation saved = create(c.config, c.now);
    EXPECT_EQ(saved.next_run_at, c.expected) << c.label;
    EXPECT_EQ(saved.version, 1) << c.label;
    // The row read back must equal the returned record as a whole, so a caller can go on with the
    // result of a save without loading it again.
    EXPECT_EQ(value_of(automation(store_, project_, saved.id)), saved) << c.label;
  }
}

// The stored time is recomputed when the interval, the first run or the trigger kind changes, or
// when a paused automation is enabled again. Renaming and pausing leave it alone.
TEST_F(AutomationStore, EditsKeepTheScheduleUnlessItsTermsChange) {
  // A stored next run off the grid shows whether an edit kept it.
  constexpr std::int64_t kKept = kTen + 7;
  // 12:30 lies between two hourly slots, so a recomputed time cannot be mistaken for the kept one.
  const std::int64_t now = kTen + 150 * kMinute;
  struct Case {
    const char* label;
    bool stored_enabled;
    void (*change)(AutomationConfig&);
    std::int64_t expected;
  };
  // With 120 minutes the slots are 10:00, 12:00 and 14:00, so after 12:30 the next is 14:00.
  // Moving the first run to 10:20 shifts the hourly slots to 10:20, 11:20, 12:20 and 13:20, which
  // gives 13:20. Turning into a watch whose first run has passed makes it due at once.
  const Case cases[] = {
      {"same settings", true, [](AutomationConfig&) {}, kKept},
      {"renamed", true, [](AutomationConfig& c) { c.name = "Other"; }, kKept},
      {"paused", true, [](AutomationConfig& c) { c.enabled = false; }, kKept},
      {"both paused", false, [](AutomationConfig& c) { c.enabled = false; }, kKept},
      {"resumed", false, [](AutomationConfig&) {}, kTen + 3 * kHour},
      {"new interval", true, [](AutomationConfig& c) { c.interval_minutes = 120; }, kTen + 4 * kHour},
      {"new first run", true, [](AutomationConfig& c) { c.first_run_at = kTen + 20 * kMinute; },
       kTen + 3 * kHour + 20 * kMinute},
      {"now a watch", true, [](AutomationConfig& c) { c.trigger.value = github_trigger::Trigger::Github{sample_watch()}; },
       now},
  };
  for (const Case& c : cases) {
    AutomationConfig stored = command_config();
    stored.enabled = c.stored_enabled;
    const Automation before = create(stored);
    // A save would put the time on the grid, so it is set with SQL. That leaves the version at 1,
    // which is why the edit below is accepted and ends at version 2.
    exec("UPDATE automations SET next_run_at=" + std::to_string(kKept) + " WHERE id='" + before.id + "'");
    // The edit starts from an enabled definition whatever was stored. That is why the "resumed"
    // case needs no change of its own: a stored false against a submitted true is the resume.
    AutomationConfig config = command_config();
    c.change(config);
    const Automation saved = edit(value_of(automation(store_, project_, before.id)), config, now);
    EXPECT_EQ(saved.version, 2) << c.label;
    EXPECT_EQ(saved.next_run_at, c.expected) << c.label;
    EXPECT_EQ(value_of(automation(store_, project_, before.id)), saved) << c.label;
  }
}

TEST_F(AutomationStore, StaleHalfGivenOrForeignEditsChangeNothing) {
  const Automation saved = create(command_config());
  // This edit moves the version from 1 to 2, so below saved.version is the stale one and
  // edited.version the current one.
  const Automation edited = edit(saved, command_config(kTen, 30), kTen);
  // One dump serves all cases: it is compared after the loop, so a write by any refused save would
  // show there.
  const std::string before = dump(db());
  struct Case {
    const char* label;
    fs::path project;
    // The id and the version belong together: both mean an edit, neither means a new automation,
    // and one without the other is refused.
    std::optional<std::string> id;
    std::optional<std::int64_t> version;
    AutomationConfig config;
    const char* message;
  };
  AutomationConfig unnamed = command_config();
  // A single space is one byte long, but a blank name is expected to be refused with the same
  // message as a name of the wrong length.
  unnamed.name = " ";
  const Case cases[] = {
      {"id without version", project_, saved.id, std::nullopt, command_config(),
       "An edit requires the current automation version"},
      {"version without id", project_, std::nullopt, 2, command_config(),
       "An edit requires the current automation version"},
      {"stale version", project_, saved.id, saved.version, command_config(),
       "Automation changed in another window. Reload before saving"},
      {"another project", dir_.path() / "other", saved.id, edited.version, command_config(),
       "Automation not found in this project"},
      {"invalid definition", project_, saved.id, edited.version, unnamed,
       "Use a name of 1–160 bytes without control characters"},
      {"missing task", project_, std::nullopt, std::nullopt,
       [] {
         // The id is well formed, but this test saves no task, so there is no revision it could
         // match.
         AutomationConfig c = command_config();
         c.execution.value = Execution::Agent{"0b6e8a59-1d2c-4e3f-8a9b-0c1d2e3f4a5b"};
         return c;
       }(),
       "Task revision not found in this project"},
  };
  for (const Case& c : cases) {
    auto result = save_automation(store_, c.project, c.id, c.version, c.config, kTen);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().full_message(), c.message) << c.label;
  }
  EXPECT_EQ(dump(db()), before);
}

// The rule looks at the pair of trigger and agent: neither the pi task nor the watch is refused by
// itself. It is applied on saving, before any event has arrived.
TEST_F(AutomationStore, GithubWatchesNeedATaskWhoseAgentIsSandboxed) {
  const std::string pi = saved_task(model::AgentName::Pi).revision_id;
  const std::string codex = saved_task(model::AgentName::Codex).revision_id;
  AutomationConfig config = watch_config();
  config.execution.value = Execution::Agent{pi};
  auto refused = save_automation(store_, project_, std::nullopt, std::nullopt, config, kTen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(),
            "GitHub triggers need a provider with an enforced sandbox or approval gate. pi has none, so it cannot act "
            "on issue or pull request text. Choose a task that uses Codex, Claude or Antigravity, or trigger on a "
            "schedule instead");
  // The same task on a schedule is fine, as is a sandboxed agent on a watch.
  AutomationConfig scheduled = command_config();
  scheduled.execution.value = Execution::Agent{pi};
  EXPECT_TRUE(save_automation(store_, project_, std::nullopt, std::nullopt, scheduled, kTen));
  // The watch stays the same and only the task is exchanged, so the agent alone decides between
  // refusal and success.
  config.execution.value = Execution::Agent{codex};
  EXPECT_TRUE(save_automation(store_, project_, std::nullopt, std::nullopt, config, kTen));
}

TEST_F(AutomationStore, AProjectHoldsAtMostAHundredLiveAutomations) {
  Automation last;
  // 99 saved and one deleted leave 98 live. Two more make 100, although 101 have been created by
  // then, so the deleted one must not count towards the limit. The next save is the first to be
  // refused.
  for (int i = 0; i < 99; ++i) last = create(command_config());
  check(delete_automation(store_, project_, last.id, last.version, 1000));
  create(command_config());  // the 99th live one
  create(command_config());  // the 100th
  auto refused = save_automation(store_, project_, std::nullopt, std::nullopt, command_config(), kTen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_message(), "This project has reached 100 automations");
  // Other projects have their own count.
  EXPECT_TRUE(save_automation(store_, dir_.path() / "other", std::nullopt, std::nullopt, command_config(), kTen));
  EXPECT_EQ(value_of(automations(store_, project_)).size(), 100u);
}

TEST_F(AutomationStore, DeletionIsVersionedAndFinal) {
  const Automation first = create(command_config());
  const Automation second = create(command_config());
  const char* refused = "Automation changed or was removed; refresh before deleting";
  // A wrong version, a wrong project and an automation already deleted share one message, so the
  // caller learns to refresh but not which of them applied.
  EXPECT_EQ(delete_automation(store_, project_, first.id, first.version + 1, 1000).error().full_message(), refused);
  EXPECT_EQ(delete_automation(store_, dir_.path() / "other", first.id, first.version, 1000).error().full_message(),
            refused);
  check(delete_automation(store_, project_, first.id, first.version, 1000));
  // Deleting raised the version by one, so this is the version the row now holds. The refusal
  // therefore comes from the deletion and not from a stale number.
  EXPECT_EQ(delete_automation(store_, project_, first.id, first.version + 1, 1000).error().full_message(), refused);

  EXPECT_EQ(automation(store_, project_, first.id).error().full_message(), "Automation not found in this project");
  EXPECT_EQ(save_automation(store_, project_, first.id, first.version + 1, command_config(), kTen)
                .error()
                .full_message(),
            "Automation not found in this project");
  // The row stays in the table, marked as deleted. The sum packs three columns into one number:
  // deleted 1, enabled 0 and version 2 give 100 + 0 + 2 = 102.
  EXPECT_EQ(integer("SELECT deleted*100+enabled*10+version FROM automations WHERE id='" + first.id + "'"), 102);
  const auto listed = value_of(automations(store_, project_));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, second.id);
}

// Both automations are saved with the same now, so newest first cannot be decided by that time
// alone.
TEST_F(AutomationStore, RowsReadTheEnabledColumnAndListNewestFirst) {
  const Automation older = create(command_config());
  const Automation newer = create(command_config());
  // Only the column changes here. The JSON keeps its own enabled value, as the query below shows
  // with "1", and a read must let the column win.
  exec("UPDATE automations SET enabled=0 WHERE id='" + older.id + "'");
  const auto listed = value_of(automations(store_, project_));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, newer.id);
  EXPECT_EQ(listed[1].id, older.id);
  EXPECT_FALSE(listed[1].config.enabled);
  EXPECT_EQ(text("SELECT json_extract(config,'$.enabled') FROM automations WHERE id='" + older.id + "'"), "1");

  // One unreadable definition fails the whole list, and is left as it is.
  exec("UPDATE automations SET config=json_set(config,'$.extra',1) WHERE id='" + older.id + "'");
  const std::string before = dump(db());
  auto list = automations(store_, project_);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().full_message().find("Conversion error from type Text at index: 3"), std::string::npos)
      << list.error().full_message();
  // Reading the damaged automation by its id fails as well. The dump then proves that neither read
  // repaired or paused the row, unlike the due sweep, which pauses such an automation.
  EXPECT_FALSE(automation(store_, project_, older.id));
  EXPECT_EQ(dump(db()), before);
}

TEST_F(AutomationStore, SavesKeepTheWatchGenerationUnlessTheWatchIsReset) {
  // The 1'234 milliseconds past 10:00 make the rounding visible: the activation time and the
  // cursor are cut down to the whole second, kTen + 1'000.
  const Automation saved = create(watch_config(), kTen + 1'234);
  // This queries the database on each call, so it shows the state after the latest edit, while
  // fresh remains the copy from the first save.
  auto state = [&] { return value_of(github_store::state(db(), saved.id)); };
  const auto fresh = state();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->automation_id, saved.id);
  EXPECT_TRUE(util::is_uuid(fresh->generation));
  EXPECT_EQ(fresh->activated_at, kTen + 1'000);
  EXPECT_EQ(fresh->cursor_at, kTen + 1'000);
  EXPECT_EQ(fresh->failures, 0u);

  // A failed check left its marks; a save that keeps the watch clears them
  // but keeps the generation and the cursor.
  github_trigger::PollState failed = *fresh;
  failed.failures = 3;
  failed.error = "GitHub said no";
  // The cursor gets a value that differs from the activation time. A save that started the watch
  // afresh would lose it.
  failed.cursor_at = kTen + 60'000;
  check(github_store::write_state(db(), failed));
  AutomationConfig config = watch_config();
  // The interval is not part of the watch itself, so changing it from 5 to 15 minutes must not
  // reset the generation.
  config.interval_minutes = 15;
  // The version goes up with every edit, so each later edit has to start from the record returned
  // by the one before.
  Automation current = edit(saved, config, kTen + 2 * kHour);
  auto kept = state();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->generation, fresh->generation);
  EXPECT_EQ(kept->cursor_at, kTen + 60'000);
  EXPECT_EQ(kept->failures, 0u);
  EXPECT_FALSE(kept->error);

  // Pausing keeps the state as it is.
  config.enabled = false;
  current = edit(current, config, kTen + 2 * kHour);
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->generation, fresh->generation);

  // A changed watch drops it: none while paused, a new generation once
  // enabled, none at all for an interval trigger.
  std::get<github_trigger::Trigger::Github>(config.trigger.value).watch.labels = {"bot", "urgent"};
  // While paused, the old generation is dropped without a replacement. Events stored under it can
  // then no longer be taken for the changed labels.
  current = edit(current, config, kTen + 2 * kHour);
  EXPECT_FALSE(state());
  config.enabled = true;
  current = edit(current, config, kTen + 3 * kHour);
  ASSERT_TRUE(state());
  EXPECT_NE(state()->generation, fresh->generation);
  EXPECT_EQ(state()->activated_at, kTen + 3 * kHour);
  config.trigger.value = github_trigger::Trigger::Interval{};
  current = edit(current, config, kTen + 3 * kHour);
  EXPECT_FALSE(state());
}

TEST_F(AutomationStore, AFailedSaveLeavesNothingBehind) {
  const Automation saved = create(watch_config());
  // A poll state that no longer reads fails the save after its row was
  // written; the row must be as it was.
  exec("UPDATE automation_github_polls SET record='{}' WHERE automation_id='" + saved.id + "'");
  const std::string before = dump(db());
  AutomationConfig config = watch_config();
  config.name = "Renamed";
  // The new name is written before the poll state is read, so only a rollback of the whole save
  // can make the two dumps equal.
  auto result = save_automation(store_, project_, saved.id, saved.version, config, kTen);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().full_message().find("Conversion error from type Text at index: 0"), std::string::npos)
      << result.error().full_message();
  EXPECT_EQ(dump(db()), before);
  // No transaction was left open on the connection.
  exec("DELETE FROM automation_github_polls");
  // Once the unreadable poll row is gone, the same version is accepted, so the failed attempt did
  // not use it up.
  EXPECT_TRUE(save_automation(store_, project_, saved.id, saved.version, config, kTen));
}

}  // namespace
}  // namespace corvandel::automations::test
