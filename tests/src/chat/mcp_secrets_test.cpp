// The agents chat starts get the stored values of the variables the user's
// MCP servers reference; the command's own settings win.
#include "src/chat/mcp_secrets.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/connections/mcp_registry/mcp_registry.h"
#include "src/chat/runs.h"
#include "tests/support/test_support.h"

namespace corvandel::chat {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

class ChatMcpSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    mcp_registry::Registry registry;
    registry.servers.push_back({"github",
                                mcp_registry::Stdio{"npx",
                                                    {},
                                                    {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"},
                                                     {"CORVANDEL_TEST_OWN", "${CORVANDEL_TEST_OWN}"}}},
                                {"claude"}});
    ASSERT_TRUE(mcp_registry::save_at(mcp_registry::path(), registry));
    ASSERT_TRUE(store_->store("GITHUB_TOKEN", "ghp_from_the_store"));
    ASSERT_TRUE(store_->store("CORVANDEL_TEST_OWN", "from the store"));
  }
  void TearDown() override { install_mcp_secrets(nullptr); }

  // What the agent saw for the two variables, one per line.
  std::string agent_sees(util::Command command) {
    command.arg("-c").arg("printf '%s\\n%s\\n' \"$GITHUB_TOKEN\" \"$CORVANDEL_TEST_OWN\" > '" +
                          (dir_ / "seen").string() + "'");
    auto started = start_run("secrets", "main", std::move(command), StdinSetting::Null);
    EXPECT_TRUE(started) << started.error().text;
    EXPECT_EQ(finish_run("secrets"), 0);
    return corvandel::testing::read_file(dir_ / "seen");
  }

  TempDir dir_;
  ScopedEnv home_{"CORVANDEL_HOME", (dir_ / "home").string()};
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
};

TEST_F(ChatMcpSecrets, AgentsGetTheStoredValuesUnderTheCommandsOwnSettings) {
  EXPECT_EQ(agent_sees(util::Command("/bin/sh")), "\n\n");

  install_mcp_secrets(store_);
  EXPECT_EQ(agent_sees(util::Command("/bin/sh")), "ghp_from_the_store\nfrom the store\n");
  util::Command own("/bin/sh");
  own.env("CORVANDEL_TEST_OWN", "the command's own");
  EXPECT_EQ(agent_sees(std::move(own)), "ghp_from_the_store\nthe command's own\n");
}

TEST_F(ChatMcpSecrets, TerminalAgentsGetThemUnderTheirOwnSettings) {
  install_mcp_secrets(store_);
  auto tab = terminal::PtyCommand::program("claude");
  tab.set_env("CORVANDEL_TEST_OWN", "the tab's own");
  add_mcp_secrets(tab);
  ASSERT_NE(tab.env("GITHUB_TOKEN"), nullptr);
  EXPECT_EQ(*tab.env("GITHUB_TOKEN"), "ghp_from_the_store");
  EXPECT_EQ(*tab.env("CORVANDEL_TEST_OWN"), "the tab's own");
}

TEST_F(ChatMcpSecrets, AnUnreadableRegistryOrStoreGivesNothing) {
  install_mcp_secrets(std::make_shared<secret_store::MemoryStore>(false));
  EXPECT_EQ(agent_sees(util::Command("/bin/sh")), "\n\n");

  install_mcp_secrets(store_);
  corvandel::testing::write_file(mcp_registry::path(), "{");
  EXPECT_EQ(agent_sees(util::Command("/bin/sh")), "\n\n");
}

}  // namespace
}  // namespace corvandel::chat
