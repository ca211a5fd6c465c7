/*
 * Drives the cost-cap commands through the shell harness and compares whole JSON answers, with
 * CORVANDEL_HOME pointing into a temporary folder. The get and set tests hold the answers against
 * the cap file on disk. The resume test records a real child process as paused and takes it
 * through running, stopped and ended, so its steps depend on their order.
 */
#include "src/usage/cost_cap_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/spend/cost_cap/cost_cap.h"
#include "tests/core/spend/cost_cap/child_process.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::usage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::Harness;
using corvandel::testing::ChildGroup;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

shell::CommandTable cost_cap_table() {
  shell::CommandTable table;
  register_cost_cap_commands(table);
  return table;
}

json ok(const json& result) { return {{"ok", true}, {"result", result}}; }
json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }
// The id is dropped so that an answer compares equal to what ok() and error() build.
json answer_of(json line) {
  line.erase("id");
  return line;
}
json view(double session, double day) { return {{"sessionCapUsd", session}, {"dayCapUsd", day}, {"pauses", true}}; }

class CostCapCommands : public ::testing::Test {
 protected:
  // Members are built in the order declared: the folder first, then the paths taken from it, then
  // the variable, and the harness last so that it starts with CORVANDEL_HOME in place.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  fs::path cap_file = home / "cost_cap.json";
  ScopedEnv corvandel_home{"CORVANDEL_HOME", home.string()};
  Harness harness{cost_cap_table()};

  json call(const std::string& cmd, const json& args = json::object()) { return answer_of(harness.call(cmd, args)); }
};

TEST_F(CostCapCommands, GetAnswersTheCapsInForce) {
  EXPECT_EQ(call("cost_cap_get"), ok(view(15, 40)));
  write_file(cap_file, "{\"session_cap_usd\": 2.5, \"day_cap_usd\": 9}");
  EXPECT_EQ(call("cost_cap_get"), ok(view(2.5, 9)));
  // A file lacking one cap is not used in part: the 2.5 is ignored and both caps fall back to 15
  // and 40.
  write_file(cap_file, "{\"session_cap_usd\": 2.5}");
  EXPECT_EQ(call("cost_cap_get"), ok(view(15, 40)));
}

TEST_F(CostCapCommands, SetStoresTheGivenCapsAndKeepsTheOther) {
  EXPECT_EQ(call("cost_cap_set", {{"day", 25}}), ok(view(15, 25)));
  // Null counts as not given, so the day cap keeps the 25 stored by the call before.
  EXPECT_EQ(call("cost_cap_set", {{"session", 7.5}, {"day", nullptr}}), ok(view(7.5, 25)));
  EXPECT_EQ(call("cost_cap_get"), ok(view(7.5, 25)));
  // The exact text fixes key order, indentation and number form: the integer 25 is stored as 25.0.
  EXPECT_EQ(read_file(cap_file), "{\n  \"session_cap_usd\": 7.5,\n  \"day_cap_usd\": 25.0\n}");
}

TEST_F(CostCapCommands, SetRefusalsLeaveTheFileAsItWas) {
  write_file(cap_file, "{\"session_cap_usd\": 1, \"day_cap_usd\": 2}");
  // Where both caps are out of range, 0 and 1000000, the complaint about the session cap is the
  // one returned. 100000.5 lies just half a dollar over the limit.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Set a session cap, a day cap, or both"},
      {{{"session", nullptr}, {"day", nullptr}}, "Set a session cap, a day cap, or both"},
      {{{"session", 0}, {"day", 1000000}}, "cap must be greater than $0"},
      {{{"day", 100000.5}}, "cap must be at most $100,000"},
      {{{"session", "ten"}},
       "invalid args `session` for command `cost_cap_set`: invalid type: string \"ten\", expected f64"},
  };
  for (const auto& [args, text] : cases) {
    EXPECT_EQ(call("cost_cap_set", args), error(text)) << args;
    // Read after each case, so a refusal that had already written something shows up at its own
    // arguments.
    EXPECT_EQ(read_file(cap_file), "{\"session_cap_usd\": 1, \"day_cap_usd\": 2}");
  }

  fs::remove(cap_file);
  write_file(tmp / "target", "kept");
  // With a symbolic link in the cap file's place the write must fail, and the file it points to
  // must keep its content.
  fs::create_symlink(tmp / "target", cap_file);
  EXPECT_EQ(call("cost_cap_set", {{"day", 5}}), error("write " + cap_file.string()));
  EXPECT_EQ(read_file(tmp / "target"), "kept");
}

TEST_F(CostCapCommands, ResumeContinuesOnlyAStoppedRecordedProcess) {
  const json args = {{"cwd", project.string()}, {"session", "s-1"}};
  EXPECT_EQ(call("cost_cap_resume", args), error("no cost-cap pause is recorded for this session"));
  EXPECT_EQ(call("cost_cap_resume", {{"session", "s-1"}}),
            error("invalid args `cwd` for command `cost_cap_resume`: missing required key"));

  ChildGroup agent;
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(cost_cap::write_paused(
      project, {cost_cap::PausedSession{"s-1", agent.pid(), static_cast<std::uint32_t>(::geteuid()), "sleep", now}}));

  // Resumed by hand already: it runs, and the record stays.
  EXPECT_EQ(call("cost_cap_resume", args),
            error("that session is not currently paused (already resumed, or something else is running)"));
  EXPECT_EQ(cost_cap::read_paused(project).size(), 1u);

  ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGSTOP), 0);
  // kill() can return before the child has stopped, so the stop is awaited here; otherwise the
  // resume could still find it running.
  ASSERT_TRUE(agent.reports_stopped());
  EXPECT_EQ(call("cost_cap_resume", args), ok(nullptr));
  EXPECT_TRUE(agent.reports_continued());
  // A successful resume removes the record, unlike the refusal above, which kept it.
  EXPECT_TRUE(cost_cap::read_paused(project).empty());

  agent.end();
  // The record has to be written again because the resume removed it. This time its process is
  // gone: the command fails, but the stale record is cleared too.
  ASSERT_TRUE(cost_cap::write_paused(
      project, {cost_cap::PausedSession{"s-1", agent.pid(), static_cast<std::uint32_t>(::geteuid()), "sleep", now}}));
  EXPECT_EQ(call("cost_cap_resume", args), error("the paused process no longer exists"));
  EXPECT_TRUE(cost_cap::read_paused(project).empty());
}

}  // namespace
}  // namespace corvandel::usage
