/*
 * Runs the usage-analytics commands through the shell harness, from fake Claude logs in a
 * temporary folder to the rows, totals and errors they answer. Environment points the home, data
 * and agent folders into that folder and has to exist before the harness starts. A rescan imports
 * the logs into a database file, the list command reads it and the delete command empties it, so
 * calls within a test build on one another.
 */
#include "src/usage/usage_analytics_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/command_args.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::usage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::Harness;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

json ok_answer(const json& result) { return {{"ok", true}, {"result", result}}; }
json error_answer(const std::string& text) { return {{"ok", false}, {"error", text}}; }
// Removes the id, so one expected value fits whatever number the call had.
json analytics_answer_of(json line) {
  line.erase("id");
  return line;
}
json report(int imported, bool paused) { return {{"imported", imported}, {"paused", paused}}; }

shell::CommandTable usage_table() {
  shell::CommandTable table;
  register_usage_analytics_commands(table);
  // A synchronous command with a known answer, used to see whether the main thread is still free
  // during a rescan.
  shell::add_sync(table, "ping", shell::params(), [] { return 1; });
  return table;
}

shell::AppBuilder managed() {
  shell::AppBuilder builder;
  // manage() registers the state the usage commands need; a harness built without this setup gets
  // the missing-state error checked in the last test.
  builder.setup([](shell::App& app) { return manage(app); });
  return builder;
}

// Fake agents and their logs in a temporary folder; the application's data
// directory there too.
class Environment {
 public:
  Environment() {
    // These get no value rather than a path in the folder, since one inherited from the
    // developer's shell could lead to a real agent.
    for (const char* name : {"CORVANDEL_CLAUDE_BIN", "CORVANDEL_CODEX_BIN", "SHELL"}) set(name, std::nullopt);
    set("HOME", (dir / "home").string());
    set("PATH", (dir / "bin").string());
    set("XDG_DATA_HOME", (dir / "data").string());
    set("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    set("CODEX_HOME", (dir / "codex").string());
    fs::create_directories(dir / "home");
    // A claude that answers at once is the default; a test needing other behaviour calls
    // claude_answers() again to replace it.
    claude_answers("echo '2.0.14 (Claude Code)'\n");
  }

  // PATH holds just this bin folder, so a script has to name outside programs by full path, as the
  // /bin/sleep further down does.
  void claude_answers(const std::string& script) { write_script(dir / "bin" / "claude", script); }

  // Writes a log of one assistant message with 3 input tokens. The session becomes the file name
  // and comes back as sessionId. The message id is m1 in each log, yet messages of different
  // sessions count as separate events.
  void log(const std::string& project, const std::string& session, const std::string& timestamp) {
    fs::create_directories(dir / "work" / project);
    json line = {{"cwd", (dir / "work" / project).string()},
                 {"type", "assistant"},
                 {"message", {{"id", "m1"}, {"usage", {{"input_tokens", 3}}}}},
                 {"timestamp", timestamp}};
    write_file(dir / "claude" / "projects" / project / (session + ".jsonl"), line.dump() + "\n");
  }

  fs::path database() const { return dir / "data" / "dev.corvandel.test" / "usage-analytics" / "usage.db"; }

  // Declared before env_, so it is destroyed after it: the variables are released while the folder
  // they point into still exists.
  TempDir dir;

 private:
  void set(const std::string& name, std::optional<std::string> value) {
    // The guards last as long as the Environment. Each name is set once, so the order in which
    // they are undone does not matter.
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

class UsageCommands : public ::testing::Test {
 protected:
  Environment environment;
  // Must follow environment, or the application would start with the real home and data folders.
  Harness harness{usage_table(), managed()};

  json call(const std::string& cmd, const json& args = json::object()) { return analytics_answer_of(harness.call(cmd, args)); }
};

TEST_F(UsageCommands, TheFirstListCreatesTheStoreAndFindsNoEvents) {
  // Starting the application does not create the data folder; the first list does.
  EXPECT_FALSE(fs::exists(environment.database().parent_path()));
  EXPECT_EQ(call("usage_analytics_list"), ok_answer({{"events", json::array()}}));
  EXPECT_TRUE(fs::is_regular_file(environment.database()));
}

TEST_F(UsageCommands, APausedRescanAnswersAtOnceAndTouchesNothing) {
  environment.log("p", "s", "2025-07-01T10:00:00Z");
  EXPECT_EQ(call("usage_analytics_rescan", {{"options", {{"paused", true}}}}), ok_answer(report(0, true)));
  // Options may also come as an array by position, excluded projects first and paused second, so
  // [[], true] means the same as {"paused": true}.
  EXPECT_EQ(call("usage_analytics_rescan", {{"options", json::array({json::array(), true})}}), ok_answer(report(0, true)));
  EXPECT_FALSE(fs::exists(environment.database().parent_path()));
}

TEST_F(UsageCommands, RescansImportOnceAndTheListShowsTheRowsOldestFirst) {
  environment.log("a", "late", "2025-07-02T10:00:00Z");
  environment.log("b", "early", "2025-07-01T10:00:00Z");
  EXPECT_EQ(call("usage_analytics_rescan"), ok_answer(report(2, false)));
  // Null options count as none given. The same two logs are found again, but their events are
  // already stored, so 0 are imported.
  EXPECT_EQ(call("usage_analytics_rescan", {{"options", nullptr}}), ok_answer(report(0, false)));
  json listed = call("usage_analytics_list");
  ASSERT_EQ(listed["result"]["events"].size(), 2u);
  // Without a limit the oldest event comes first, though "early" was logged second.
  EXPECT_EQ(listed["result"]["events"][0]["sessionId"], "early");
  EXPECT_EQ(listed["result"]["events"][1]["sessionId"], "late");
  EXPECT_EQ(listed["result"]["events"][0]["inputTokens"], 3);

  // Answers the number of rows removed. Deleted events can be imported again: the rescan below
  // excludes project a and brings back just the one from b.
  EXPECT_EQ(call("usage_analytics_delete_imported"), ok_answer(2));
  EXPECT_EQ(call("usage_analytics_list"), ok_answer({{"events", json::array()}}));
  // Excluded by the array form of the options.
  const std::string excluded = (environment.dir / "work" / "a").string();
  EXPECT_EQ(call("usage_analytics_rescan", {{"options", json::array({json::array({excluded})})}}),
            ok_answer(report(1, false)));
}

TEST_F(UsageCommands, ThePageHoldsTheNewestEventsAndEveryProvidersTotals) {
  environment.log("a", "first", "2025-07-01T10:00:00Z");
  environment.log("b", "second", "2025-07-02T10:00:00Z");
  environment.log("c", "third", "2025-07-03T10:00:00Z");
  EXPECT_EQ(call("usage_analytics_rescan"), ok_answer(report(3, false)));
  // A limit turns the order round to newest first and adds totals. These cover the event cut off
  // by the limit as well: 3 sessions of 3 input tokens make 9.
  const json page = call("usage_analytics_list", {{"limit", 2}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  ASSERT_EQ(page["result"]["events"].size(), 2u);
  EXPECT_EQ(page["result"]["events"][0]["sessionId"], "third");
  EXPECT_EQ(page["result"]["events"][1]["sessionId"], "second");
  EXPECT_EQ(page["result"]["totals"],
            json::parse(R"([{"provider":"claude","sessions":3,"inputTokens":9,"outputTokens":0,"cacheReadTokens":0,)"
                        R"("cacheWriteTokens":0,"costMicros":{},"estimated":false}])"));
  EXPECT_EQ(call("usage_analytics_delete_imported"), ok_answer(3));
  // With a limit, totals is present even when empty; the unlimited list has no such key.
  EXPECT_EQ(call("usage_analytics_list", {{"limit", 2}}), ok_answer({{"events", json::array()}, {"totals", json::array()}}));
}

TEST_F(UsageCommands, MalformedOptionsAreRefusedBeforeAnythingRuns) {
  environment.log("p", "s", "2025-07-01T10:00:00Z");
  // Covers wrong types in both forms, one array item too many, and a bare number. Null is refused
  // for excludedProjects although it is accepted for options as a whole.
  const json refused[] = {
      {{"paused", "yes"}},
      {{"excludedProjects", nullptr}},
      {{"excludedProjects", {1}}},
      json::array({json::array(), false, 1}),
      json::array({"not a list"}),
      5,
  };
  for (const json& options : refused) {
    json answer = call("usage_analytics_rescan", {{"options", options}});
    EXPECT_FALSE(answer["ok"]) << options;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
        "invalid args `options` for command `usage_analytics_rescan`: "))
        << answer;
  }
  // The log was there to be imported, so a missing data folder shows that the refusals came before
  // any scan.
  EXPECT_FALSE(fs::exists(environment.database().parent_path()));
  // Keys it does not know are passed over.
  EXPECT_EQ(call("usage_analytics_rescan", {{"options", {{"other", 1}}}}), ok_answer(report(1, false)));
}

TEST_F(UsageCommands, AStoreThatCannotBeOpenedIsTriedAgainByTheNextCommand) {
  fs::create_directories(environment.database().parent_path());
  write_file(environment.dir / "elsewhere.db", "");
  // A link in the database's place is refused even though it leads to a regular file.
  fs::create_symlink(environment.dir / "elsewhere.db", environment.database());
  const json refused = error_answer("Could not open usage analytics storage " + environment.database().string() +
                             ": Usage analytics database must be a regular file");
  EXPECT_EQ(call("usage_analytics_list"), refused);
  EXPECT_EQ(call("usage_analytics_rescan"), refused);
  EXPECT_EQ(call("usage_analytics_delete_imported"), refused);
  fs::remove(environment.database());
  // The same application succeeds once the link is gone, so a failed opening must not be
  // remembered.
  EXPECT_EQ(call("usage_analytics_list"), ok_answer({{"events", json::array()}}));
}

TEST_F(UsageCommands, ARescanRunsOffTheMainThread) {
  environment.log("p", "s", "2025-07-01T10:00:00Z");
  // The rescan asks the version of a claude that answers only once released:
  // run on the main thread, it would hold the ping's answer back forever.
  const fs::path release = environment.dir / "release";
  environment.claude_answers("while [ ! -e '" + release.string() + "' ]; do /bin/sleep 0.01; done\n"
                             "echo '2.0.14 (Claude Code)'\n");
  shell::HeadlessApp& app = harness.headless();
  app.handle_line(R"({"id":1,"cmd":"usage_analytics_rescan","args":{}})");
  app.handle_line(R"({"id":2,"cmd":"ping","args":{}})");
  // The script is still waiting for the release file, so the one line that can be out is the
  // ping's, although the rescan was sent first.
  app.main_thread().run_pending();
  std::vector<json> lines = harness.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 2);
  // Has to come before settle(), because the rescan cannot finish until the script sees this file.
  write_file(release, "");
  app.settle();
  lines = harness.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(analytics_answer_of(lines[0]), ok_answer(report(1, false)));
}

TEST(UsageCommandsWithoutState, AnswerTheShellsMissingStateError) {
  Harness harness(usage_table());
  EXPECT_EQ(analytics_answer_of(harness.call("usage_analytics_list")),
            error_answer("state `UsageState` not registered for command `usage_analytics_list`"));
}

}  // namespace
}  // namespace corvandel::usage
