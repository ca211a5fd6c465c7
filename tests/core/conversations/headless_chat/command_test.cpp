// Where the agent's program comes from, and the launch's own id check.
#include "tests/core/conversations/headless_chat/headless_fixture.h"

namespace corvandel::headless_chat {
namespace {

namespace fs = std::filesystem;

// A chat that exists only in memory; nothing is saved under the id c1.
json codex_chat(const fs::path& project) {
  return json{{"id", "c1"}, {"agent", "codex"}, {"mode", "plan"}, {"projectPath", project.string()},
              {"items", json::array()}};
}

TEST_F(HeadlessChatTest, TheProgramIsThePinnedOneElseTheInstalledOneElseItsName) {
  const fs::path bin = dir() / "bin";
  corvandel::testing::write_script(bin / "codex", "exec /usr/bin/python3 '" + fake_agent("fake_codex.py").string() + "' \"$@\"\n");
  // Keeps whatever is installed under the real home folder out of the test.
  corvandel::testing::ScopedEnv home("HOME", (dir() / "home").string());

  // The fixture has set CORVANDEL_CODEX_BIN to the fake agent, and that setting wins.
  auto pinned = command(codex_chat(project()));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->program(), fake_agent("fake_codex.py").string());
  EXPECT_EQ(pinned->working_dir(), project());

  // Unset until the test ends, so the lookups below have to go by PATH.
  corvandel::testing::ScopedEnv unpinned("CORVANDEL_CODEX_BIN", std::nullopt);
  {
    corvandel::testing::ScopedEnv path("PATH", bin.string());
    auto installed = command(codex_chat(project()));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->program(), (bin / "codex").string());
  }
  // No codex can be found in this folder, so the bare name is all that is left.
  corvandel::testing::ScopedEnv path("PATH", (dir() / "empty").string());
  EXPECT_EQ(command(codex_chat(project()))->program(), "codex");
}

TEST_F(HeadlessChatTest, ALaunchRefusesAChatIdThatIsNoFileName) {
  RunTable& table = run_table();
  // Both launches in this file run with the run table's mutex held by the caller.
  std::lock_guard guard(table.mutex);
  for (const char* id : {"../escape", "a.b", ""}) {
    json chat = codex_chat(project());
    chat["id"] = id;
    auto launched = launch(chats(), chat, "go", table, false);
    ASSERT_FALSE(launched) << id;
    EXPECT_EQ(launched.error().code, control::protocol::ErrorCode::InvalidParams) << id;
  }
  // The id is checked before anything is written: not even the chats folder has been made.
  EXPECT_FALSE(fs::exists(chats()));
}

TEST_F(HeadlessChatTest, ALaunchOfASavedChatStartsFromTheFileAsItIsOnceLocked) {
  const std::string id = run_to_end(chat_args("codex", "First"));
  const json stale = chat(id);
  // The window saved the chat after the run had read it.
  json saved = stale;
  const json window_item{{"kind", "text"}, {"text", "saved by the window"}};
  // Only the file gets this item. The stale copy handed to launch() lacks it, so a launch that
  // trusted its argument would lose it.
  saved["items"].push_back(window_item);
  corvandel::testing::write_file(chats() / (id + ".json"), saved.dump(), 0600);
  {
    // The guard goes with this block, so the mutex is free again during the wait for the run's
    // end.
    RunTable& table = run_table();
    std::lock_guard guard(table.mutex);
    auto launched = launch(chats(), stale, "Second", table, true);
    ASSERT_TRUE(launched) << launched.error().message;
  }
  wait_until_ended(id);
  const json items = chat(id)["items"];
  // The first run left items 0 to 2, the window added item 3, and the new prompt follows as item
  // 4. Had the stale copy been used, "Second" would stand at 3.
  ASSERT_GE(items.size(), 5u) << items.dump();
  EXPECT_EQ(items[3], window_item);
  EXPECT_EQ(items[4], (json{{"kind", "user"}, {"text", "Second"}}));
}

}  // namespace
}  // namespace corvandel::headless_chat
