#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/time.h"
#include "core/spend/limit_history/limit_history.h"
#include "src/failover/failover.h"
#include "src/usage/limit_forecast.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::failover {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using limits::LimitEvent;
using model::AgentName;
using nlohmann::json;
using shell::testing::Harness;

shell::CommandTable limit_commands() {
  shell::CommandTable table;
  register_failover_commands(table);
  usage::register_limit_forecast(table);
  return table;
}

json ok(const json& result) { return {{"ok", true}, {"result", result}}; }
json refused(const std::string& error) { return {{"ok", false}, {"error", error}}; }
json answer_of(json line) {
  line.erase("id");
  return line;
}

class LimitCommands : public ::testing::Test {
 protected:
  json active(const std::string& project) { return answer_of(h.call("failover_active_limits", {{"project", project}})); }
  json forecast(const std::string& cwd) { return answer_of(h.call("usage_limit_forecast", {{"cwd", cwd}})); }

  TempDir tmp;
  Harness h{limit_commands()};
  std::uint64_t now = static_cast<std::uint64_t>(util::now_unix_secs());
};

TEST_F(LimitCommands, AnswerTheLimitsInForce) {
  const fs::path project = tmp / "project";
  auto seen = [&](AgentName agent, limits::LimitKind kind, std::optional<std::uint64_t> resets) {
    return LimitEvent{agent, kind, limits::LimitSource::PtyPattern, limits::Confidence::High, resets, "m", now - 10};
  };
  ASSERT_TRUE(limit_history::record(project, "a", seen(AgentName::Claude, limits::LimitKind::RateLimit, now + 500)));
  ASSERT_TRUE(limit_history::record(project, "b", seen(AgentName::Codex, limits::LimitKind::AuthExpired, {})));
  ASSERT_TRUE(limit_history::record(project, "c", seen(AgentName::Kimi, limits::LimitKind::QuotaExhausted, now)));

  EXPECT_EQ(active(project.string()),
            ok(json::array({
                {{"agent", "claude"}, {"kind", "rate_limit"}, {"resetsAtUnix", now + 500}, {"detectedAtUnix", now - 10}},
                {{"agent", "codex"}, {"kind", "auth_expired"}, {"resetsAtUnix", nullptr}, {"detectedAtUnix", now - 10}},
            })));
  EXPECT_EQ(forecast(project.string()),
            ok(json::array({
                {{"agent", "claude"}, {"kind", "rate_limit"}, {"detectedAtUnix", now - 10}, {"resetsAtUnix", now + 500}},
                {{"agent", "codex"}, {"kind", "auth_expired"}, {"detectedAtUnix", now - 10}, {"resetsAtUnix", now + 3590}},
            })));
}

TEST_F(LimitCommands, FoldersWithoutAHistory) {
  write_file(tmp / "file", "");
  EXPECT_EQ(active(""), ok(json::array()));
  EXPECT_EQ(active("relative/project"), refused("project folder must be absolute"));
  EXPECT_EQ(active((tmp / "missing").string()), ok(json::array()));
  EXPECT_EQ(forecast(""), ok(json::array()));
  EXPECT_EQ(forecast((tmp / "missing").string()), ok(json::array()));
  EXPECT_EQ(forecast((tmp / "file").string()), ok(json::array()));
  EXPECT_EQ(forecast("relative/project"), ok(json::array()));
}

TEST_F(LimitCommands, ACorruptHistoryIsReported) {
  const fs::path project = tmp / "project";
  const fs::path history = limit_history::history_path(project);
  write_file(history, "[] trailing");
  const json active_answer = active(project.string());
  ASSERT_EQ(active_answer["ok"], false);
  const std::string outermost = "corrupt limit history at " + history.string();
  // The active-limits command answers the whole chain, the forecast only
  // the outermost message.
  const std::string chain = active_answer["error"];
  EXPECT_TRUE(chain.starts_with(outermost + ": ")) << chain;
  EXPECT_EQ(forecast(project.string()), refused(outermost));
}

}  // namespace
}  // namespace corvandel::failover
