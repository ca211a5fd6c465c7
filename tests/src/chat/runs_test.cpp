// The chat run registry with real process groups: a window's close stops
// only the runs that window started, a run id runs once at a time, and a
// stopped run is reported cancelled once.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/chat/chat.h"
#include "src/chat/runs.h"
#include "src/chat/turn.h"
#include "tests/support/test_support.h"

namespace corvandel::chat {
namespace {

util::Command sleeper() {
  util::Command command("/bin/sleep");
  command.arg("1000");
  return command;
}

char proc_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A configuration that cannot be read leaves the turn without a model: the
// refusal says which file and what is wrong with it.
TEST(TurnModel, AnUnreadableRoutingNamesItsCause) {
  corvandel::testing::TempDir home;
  corvandel::testing::TempDir project;
  corvandel::testing::ScopedEnv corvandel_home("CORVANDEL_HOME", home.path().string());
  std::filesystem::create_directories(project / ".git");
  corvandel::testing::write_file(project / "corvandel.toml", "[routing\n");

  auto model = turn_model(std::nullopt, "codex", project.path());

  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().starts_with("No model was picked, and the routed one could not be read: ")) << model.error();
  EXPECT_NE(model.error().find("corvandel.toml"), std::string::npos) << model.error();
  EXPECT_NE(model.error().find("fix the config"), std::string::npos) << model.error();
  const auto chosen = turn_model(std::string("mine"), "codex", project.path());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<std::string>("mine"));
}

// An agent's line is written into its event as nlohmann writes it, with
// the character to escape at every place of the blocks the writer scans
// eight bytes at a time, beside multi-byte text.
TEST(ChatLineEvents, AreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> lines = {"", "plain", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x7f\x1f\x01" "end",
                                    std::string(40, '\\'), "\xe2\x82\xac\"\xe2\x82\xac\\\xe2\x82\xac\n"};
  for (const char special : {'"', '\\', '\n', '\t', '\b', '\f', '\r', '\x01', '\x1f', '\0'}) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string line(19, 'a');
      line[at] = special;
      lines.push_back(line);
      lines.push_back("\xc3\xa9" + line + "\xc3\xa9");
    }
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(events::line(line), nlohmann::json({{"kind", "line"}, {"line", line}}).dump()) << nlohmann::json(line).dump();
  }
  EXPECT_EQ(events::stderr_line("a\"b"), R"({"kind":"stderr","line":"a\"b"})");
}

TEST(ChatRunRegistry, AClosedWindowStopsOnlyItsOwnRuns) {
  auto own = start_run("own", "closing", {"claude"}, sleeper(), StdinSetting::Null);
  auto other = start_run("other", "staying", {"claude"}, sleeper(), StdinSetting::Null);
  ASSERT_TRUE(own) << own.error().text;
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(start_run("own", "staying", {"claude"}, sleeper(), StdinSetting::Null).error().text,
            "Chat run own is already running");

  cancel_window_runs("closing");
  corvandel::testing::wait_until_dead(static_cast<pid_t>(own->pid));
  EXPECT_EQ(finish_run("own"), std::nullopt);  // ended by a signal
  EXPECT_TRUE(take_cancelled("own"));
  EXPECT_FALSE(take_cancelled("own"));

  EXPECT_NE(proc_state(other->pid), 'Z');
  EXPECT_FALSE(take_cancelled("other"));
  ASSERT_TRUE(chat_cancel("other"));
  EXPECT_EQ(finish_run("other"), std::nullopt);
  EXPECT_TRUE(take_cancelled("other"));
  // Gone from the registry: a cancel changes nothing, and the id may run again.
  ASSERT_TRUE(chat_cancel("other"));
  EXPECT_FALSE(take_cancelled("other"));
}

TEST(ChatRunRegistry, AnAgentThatCannotStartIsNotRegistered) {
  auto started = start_run("missing", "w", {"claude"}, util::Command("/nonexistent/agent"), StdinSetting::Null);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ChatRunError::Kind::StartFailure);
  EXPECT_EQ(finish_run("missing"), std::nullopt);
  util::Command exits("/bin/sh");
  exits.arg("-c").arg("exit 3");
  auto ran = start_run("missing", "w", {"claude"}, exits, StdinSetting::Null);
  ASSERT_TRUE(ran);
  EXPECT_EQ(finish_run("missing"), 3);
}

}  // namespace
}  // namespace corvandel::chat
