// A real workflow store in a temporary folder, a scheduler owner holding
// its row, and small definitions to save into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/work/workflows/workflows.h"
#include "tests/core/work/workflows/fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::test {

namespace fs = std::filesystem;
using workflows::test::dump;

// Times are in milliseconds since the Unix epoch: a minute is 60'000 and an hour 3'600'000.
inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kHour = 60 * kMinute;
// 2026-01-01T10:00:00Z.
inline constexpr std::int64_t kTen = 1'767'261'600'000;

// This is a complete definition that passes validation, so a test changes just the field it is
// about. By default it runs hourly from 10:00.
inline AutomationConfig command_config(std::int64_t first_run_at = kTen, std::uint32_t interval_minutes = 60) {
  AutomationConfig config;
  config.name = "Nightly check";
  config.execution.value = Execution::Command{"/bin/true", {"--quiet"}};
  config.request = "look around";
  config.interval_minutes = interval_minutes;
  config.first_run_at = first_run_at;
  config.timeout_minutes = 10;
  config.enabled = true;
  return config;
}

inline github_trigger::GithubWatch sample_watch() {
  github_trigger::GithubWatch watch;
  watch.remote = "origin";
  watch.repository = "octo/widgets";
  watch.labels = {"bot"};
  return watch;
}

// Built on the command definition, so a watch differs from it in the trigger and the five-minute
// interval.
inline AutomationConfig watch_config(std::int64_t first_run_at = kTen) {
  AutomationConfig config = command_config(first_run_at, 5);
  config.trigger.value = github_trigger::Trigger::Github{sample_watch()};
  return config;
}

// A failure is recorded and then thrown, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller therefore never goes on with an empty result.
template <class T>
T value_of(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().full_message();
    throw std::runtime_error(result.error().full_message());
  }
  return std::move(*result);
}

// Records a failure and lets the test continue, unlike value_of, which throws.
inline void check(Result<void> result) {
  if (!result) ADD_FAILURE() << result.error().full_message();
}

// Each test gets its own folder and store, and kOwner is entered as the scheduler's owner before
// the test body starts. Queueing calls have to pass that same owner.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kOwner = "0d8e4f7a-4c1b-4a53-9d0e-7f3c2b1a0e91";

  StoreTest() : store_(open_store()) { own(kOwner); }

  workflows::WorkflowStore open_store() { return value_of(workflows::WorkflowStore::open(dir_.path() / "tasks")); }
  util::Database& db() { return store_.connection(); }

  // What the scheduler does when it takes over the store.
  void own(const std::string& owner) {
    // The fixed id 1 keeps a single row, so a second call replaces the owner and does not add
    // another.
    exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'" + owner +
         "') ON CONFLICT(id) DO UPDATE SET owner=excluded.owner");
  }

  void exec(const std::string& sql) { check(db().exec(sql)); }

  std::int64_t integer(const std::string& sql) {
    auto stmt = value_of(db().prepare(sql));
    EXPECT_EQ(value_of(stmt.step()), util::StepResult::Row) << sql;
    return stmt.column_int64(0);
  }
  std::string text(const std::string& sql) {
    auto stmt = value_of(db().prepare(sql));
    EXPECT_EQ(value_of(stmt.step()), util::StepResult::Row) << sql;
    return stmt.column_text(0);
  }

  // The default now is 9:00, an hour before the default first run, so an automation created
  // without further arguments is first due at kTen.
  Automation create(AutomationConfig config, std::int64_t now = kTen - kHour) {
    return value_of(save_automation(store_, project_, std::nullopt, std::nullopt, std::move(config), now));
  }
  // Only the id and version of stored are used, so passing an older record makes a stale edit.
  Automation edit(const Automation& stored, AutomationConfig config, std::int64_t now) {
    return value_of(save_automation(store_, project_, stored.id, stored.version, std::move(config), now));
  }

  // A saved task of the project, for agent executions.
  workflows::TaskRevision saved_task(model::AgentName agent = model::AgentName::Codex) {
    workflows::TaskConfig task;
    task.name = "Review";
    task.agent = agent;
    task.instructions = "Review the change";
    return value_of(store_.save(project_, std::nullopt, std::nullopt, task));
  }

  AutomationRun run_now(const Automation& automation, std::int64_t now = kTen) {
    return value_of(queue_automation(store_, project_, automation.id, automation.version, now, kOwner));
  }

  // The order of these members matters: opening store_ uses dir_, so dir_ must be constructed
  // first. Destruction runs the other way round, and the store is closed before its folder goes.
  corvandel::testing::TempDir dir_;
  fs::path project_ = dir_.path() / "project";
  workflows::WorkflowStore store_;
};

}  // namespace corvandel::automations::test
