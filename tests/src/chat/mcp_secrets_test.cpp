// The agents chat starts get the stored values of the variables their own
// MCP servers reference, and no other agent's; the command's own settings
// win.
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

// The two registered servers differ in both agent and transport: the "claude" one refers to its
// variables in a stdio environment, the "codex" one inside an HTTP header value. A leak from one
// agent to the other therefore shows up as a value on the wrong output line.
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
    registry.servers.push_back({"docs",
                                mcp_registry::Http{"https://docs.example/mcp",
                                                   {{"Authorization", "Bearer ${DOCS_TOKEN}"}}},
                                {"codex"}});
    ASSERT_TRUE(mcp_registry::save_at(mcp_registry::path(), registry));
    ASSERT_TRUE(store_->store("GITHUB_TOKEN", "ghp_from_the_store"));
    ASSERT_TRUE(store_->store("CORVANDEL_TEST_OWN", "from the store"));
    ASSERT_TRUE(store_->store("DOCS_TOKEN", "docs_from_the_store"));
  }
  // The installed store outlives a single test, so it is cleared here; otherwise the next test
  // would start with this one's values in force.
  void TearDown() override { install_mcp_secrets(nullptr); }

  // What the agent saw for the three variables, one per line.
  std::string agent_sees(const std::vector<std::string>& targets, util::Command command) {
    // An unset variable expands to nothing but still ends its line, so the position tells which
    // variable arrived: "\n\ndocs_from_the_store\n" means that only the third was set.
    command.arg("-c").arg("printf '%s\\n%s\\n%s\\n' \"$GITHUB_TOKEN\" \"$CORVANDEL_TEST_OWN\" \"$DOCS_TOKEN\" > '" +
                          (dir_ / "seen").string() + "'");
    // The run id is reused by every call, which works because finish_run ends the run before the
    // next start. It also has to come before the read, since the shell may still be writing the
    // file until then.
    auto started = start_run("secrets", "main", targets, std::move(command), StdinSetting::Null);
    EXPECT_TRUE(started) << started.error().text;
    EXPECT_EQ(finish_run("secrets"), 0);
    return corvandel::testing::read_file(dir_ / "seen");
  }

  // Declaration order matters: home_ builds its value from dir_, and both are in place before
  // SetUp asks for the registry path.
  TempDir dir_;
  ScopedEnv home_{"CORVANDEL_HOME", (dir_ / "home").string()};
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
};

TEST_F(ChatMcpSecrets, EachAgentGetsItsOwnServersValuesUnderTheCommandsOwnSettings) {
  // With no store installed the run still starts and exits with 0; it just gets none of the
  // values.
  EXPECT_EQ(agent_sees({"claude"}, util::Command("/bin/sh")), "\n\n\n");

  install_mcp_secrets(store_);
  EXPECT_EQ(agent_sees({"claude"}, util::Command("/bin/sh")), "ghp_from_the_store\nfrom the store\n\n");
  EXPECT_EQ(agent_sees({"codex"}, util::Command("/bin/sh")), "\n\ndocs_from_the_store\n");
  EXPECT_EQ(agent_sees({"acp:other"}, util::Command("/bin/sh")), "\n\n\n");
  util::Command own("/bin/sh");
  // The store holds a value for this name too, so the expected line shows that a variable already
  // set on the command is kept.
  own.env("CORVANDEL_TEST_OWN", "the command's own");
  EXPECT_EQ(agent_sees({"claude"}, std::move(own)), "ghp_from_the_store\nthe command's own\n\n");
}

TEST_F(ChatMcpSecrets, TerminalAgentsGetOnlyTheirOwnUnderTheirOwnSettings) {
  install_mcp_secrets(store_);
  auto tab = terminal::PtyCommand::program("claude");
  tab.set_env("CORVANDEL_TEST_OWN", "the tab's own");
  add_mcp_secrets({"claude"}, tab);
  // env answers with a pointer that is null for an unset name, so this must be an ASSERT before
  // the dereference below.
  ASSERT_NE(tab.env("GITHUB_TOKEN"), nullptr);
  EXPECT_EQ(*tab.env("GITHUB_TOKEN"), "ghp_from_the_store");
  EXPECT_EQ(*tab.env("CORVANDEL_TEST_OWN"), "the tab's own");
  EXPECT_EQ(tab.env("DOCS_TOKEN"), nullptr);

  auto other = terminal::PtyCommand::program("goose");
  add_mcp_secrets({"goose"}, other);
  for (const char* name : {"GITHUB_TOKEN", "CORVANDEL_TEST_OWN", "DOCS_TOKEN"}) {
    EXPECT_EQ(other.env(name), nullptr) << name;
  }
}

TEST_F(ChatMcpSecrets, AnUnreadableRegistryOrStoreGivesNothing) {
  // The registry is still the good one from SetUp, so the blank lines here come from the store
  // alone.
  install_mcp_secrets(std::make_shared<secret_store::MemoryStore>(false));
  EXPECT_EQ(agent_sees({"claude"}, util::Command("/bin/sh")), "\n\n\n");

  install_mcp_secrets(store_);
  // Now the store is good again and the registry is cut-off JSON. The agent still has to run to a
  // clean exit, as agent_sees expects 0.
  corvandel::testing::write_file(mcp_registry::path(), "{");
  EXPECT_EQ(agent_sees({"claude"}, util::Command("/bin/sh")), "\n\n\n");
}

}  // namespace
}  // namespace corvandel::chat
