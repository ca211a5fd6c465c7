// Where the agent's program comes from, and the launch's own id check.
#include "tests/core/conversations/headless_chat/headless_fixture.h"

namespace corvandel::headless_chat {
namespace {

namespace fs = std::filesystem;

json codex_chat(const fs::path& project) {
  return json{{"id", "c1"}, {"agent", "codex"}, {"mode", "plan"}, {"projectPath", project.string()},
              {"items", json::array()}};
}

TEST_F(HeadlessChatTest, TheProgramIsThePinnedOneElseTheInstalledOneElseItsName) {
  const fs::path bin = dir() / "bin";
  testing::write_script(bin / "codex", "exec /usr/bin/python3 '" + fake_agent("fake_codex.py").string() + "' \"$@\"\n");
  testing::ScopedEnv home("HOME", (dir() / "home").string());

  auto pinned = command(codex_chat(project()));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->program(), fake_agent("fake_codex.py").string());
  EXPECT_EQ(pinned->working_dir(), project());

  testing::ScopedEnv unpinned("CORVANDEL_CODEX_BIN", std::nullopt);
  {
    testing::ScopedEnv path("PATH", bin.string());
    auto installed = command(codex_chat(project()));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->program(), (bin / "codex").string());
  }
  testing::ScopedEnv path("PATH", (dir() / "empty").string());
  EXPECT_EQ(command(codex_chat(project()))->program(), "codex");
}

TEST_F(HeadlessChatTest, ALaunchRefusesAChatIdThatIsNoFileName) {
  RunTable& table = run_table();
  std::lock_guard guard(table.mutex);
  for (const char* id : {"../escape", "a.b", ""}) {
    json chat = codex_chat(project());
    chat["id"] = id;
    auto launched = launch(chats(), chat, "go", table);
    ASSERT_FALSE(launched) << id;
    EXPECT_EQ(launched.error().code, control::protocol::ErrorCode::InvalidParams) << id;
  }
  EXPECT_FALSE(fs::exists(chats()));
}

}  // namespace
}  // namespace corvandel::headless_chat
