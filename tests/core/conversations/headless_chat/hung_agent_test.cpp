// An agent that closes its output and never exits: the chat stays busy
// until it is stopped, and no other chat waits for it meanwhile.
#include <signal.h>

#include "tests/core/conversations/headless_chat/headless_fixture.h"

namespace corvandel::headless_chat {
namespace {

using control::protocol::ErrorCode;

class HungAgentTest : public HeadlessChatTest {
 protected:
  // A Claude chat whose agent has printed its thread and hangs.
  std::string start_hung_chat() {
    auto sent = send(chat_args("claude", "Hang"));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    if (!sent) return "";
    const std::string id = (*sent)["chat_id"];
    wait_until_output_ended(id);
    return id;
  }

 private:
  corvandel::testing::ScopedEnv hang_{"CORVANDEL_CLAUDE_BIN", fake_agent("hang_agent.py").string()};
};

TEST_F(HungAgentTest, OtherChatsGoOnAndTheHungOneStops) {
  const std::string hung = start_hung_chat();
  EXPECT_EQ(status(hung), (json{{"running", true}, {"status", "running"}}));
  auto again = send(json{{"chat_id", hung}, {"prompt", "More"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (ControlError{ErrorCode::Busy, "chat already has a running turn"}));
  auto handed = handoff(json{{"chat_id", hung}, {"target_agent", "codex"}});
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), (ControlError{ErrorCode::Busy, "chat already has a running turn"}));

  // Its reader waits for the agent to exit; a whole other turn runs meanwhile.
  const std::string other = run_to_end(chat_args("codex", "Meanwhile"));
  EXPECT_EQ(status(other), (json{{"exit_code", 0}, {"running", false}, {"status", "idle"}}));
  EXPECT_EQ(status(hung)["running"], true);

  EXPECT_EQ(stop(json{{"chat_id", hung}}), (json{{"chat_id", hung}, {"stopped", true}}));
  wait_until_ended(hung);
  EXPECT_EQ(run_file(hung), (json{{"exit_code", nullptr}, {"status", "stopped"}}));
  EXPECT_EQ(status(hung), (json{{"exit_code", nullptr}, {"running", false}, {"status", "stopped"}}));
  // What it printed before it hung was kept.
  EXPECT_TRUE(chat(hung)["sessionId"].is_string());
}

TEST_F(HungAgentTest, AnAgentThatIgnoresTermIsKilled) {
  corvandel::testing::ScopedEnv ignore("FAKE_AGENT_IGNORE_TERM", "1");
  const std::string hung = start_hung_chat();
  const std::int32_t group = [&] {
    RunTable& table = run_table();
    std::lock_guard guard(table.mutex);
    return table.runs.at(hung).group_id;
  }();
  EXPECT_EQ(stop(json{{"chat_id", hung}}), (json{{"chat_id", hung}, {"stopped", true}}));
  wait_until_ended(hung);
  EXPECT_EQ(run_file(hung), (json{{"exit_code", nullptr}, {"status", "stopped"}}));
  wait_until_quiet();
  EXPECT_NE(::killpg(group, 0), 0);
}

}  // namespace
}  // namespace corvandel::headless_chat
