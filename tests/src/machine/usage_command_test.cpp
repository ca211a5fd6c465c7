#include "src/machine/usage_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/workspace/machine/usage.h"
#include "tests/core/workspace/machine/clocks.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_machine {
namespace {

using nlohmann::json;
namespace usage = machine::usage;

constexpr std::int64_t kMarch1 = 1772323200000;  // 2026-03-01T00:00:00Z

struct Uninstalled {
  ~Uninstalled() { usage::uninstall(); }
};

json call_usage() {
  shell::CommandTable table;
  register_machine_usage(table);
  shell::testing::Harness harness{std::move(table)};
  json answer = harness.call("machine_usage", json::object());
  answer.erase("id");
  return answer;
}

TEST(MachineUsageCommand, AnswersTheSnapshotOrWhyThereIsNone) {
  Uninstalled uninstalled;
  usage::uninstall();
  EXPECT_EQ(call_usage(), (json{{"ok", false}, {"error", "Machine hours storage is not open"}}));

  corvandel::testing::TempDir dir;
  ASSERT_TRUE(usage::install(dir.path(), std::make_shared<usage::testing::ManualClock>(kMarch1 + 90'000)));
  usage::record(machine::SessionEvent{"s1", machine::MachineKind::Local, machine::SessionState::Up}, kMarch1);
  usage::record(machine::MeterEvent{"s1", "/p", "codex", machine::Activity::Active, kMarch1, 1}, kMarch1);
  json answer = call_usage();
  ASSERT_EQ(answer["ok"], true) << answer;
  json result = answer["result"];
  EXPECT_DOUBLE_EQ(result["usedHours"].get<double>(), 0.025);
  EXPECT_DOUBLE_EQ(result["leftHours"].get<double>(), 50 - 0.025);
  result.erase("usedHours");
  result.erase("leftHours");
  EXPECT_EQ(result, json::parse(R"({"plan":"solo","includedHours":50,"overagePerHour":null,"byok":true,)"
                                R"("activeSeconds":90,"idleSeconds":0,)"
                                R"("byProject":[{"name":"/p","activeSeconds":90,"idleSeconds":0}],)"
                                R"("byAgent":[{"name":"codex","activeSeconds":90,"idleSeconds":0}]})"));
}

}  // namespace
}  // namespace corvandel::desktop_machine
