// An agent's own file that is a device in disguise: each reader passes
// it over or names why it cannot read it, and never reads it without end.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using nlohmann::json;

constexpr std::string_view kRefused = "is not a regular file";

class AgentFiles : public ::testing::Test {
 protected:
  AgentFiles() { fs::create_directories(workspace); }

  // `path` made a link to a device that never ends.
  static void endless(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_symlink("/dev/zero", path);
  }

  model::AgentInstall install(AgentName agent, const std::string& folder) const {
    return model::AgentInstall{agent, {}, {}, "test", home / folder};
  }

  std::vector<std::string> listed(AgentName agent, const model::AgentInstall& of) const {
    auto inventory = inventory::workspace_sessions(agent, of, workspace);
    EXPECT_TRUE(inventory) << inventory.error().full_message();
    std::vector<std::string> ids;
    for (const auto& session : inventory.value_or(std::vector<model::SessionRef>{})) ids.push_back(session.id);
    return ids;
  }

  std::string listing_error(AgentName agent, const model::AgentInstall& of) const {
    auto inventory = inventory::workspace_sessions(agent, of, workspace);
    return inventory ? "listed" : inventory.error().full_message();
  }

  model::SessionRef session(const fs::path& file) const { return {"s", workspace, {}, std::nullopt, file}; }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work";
};

TEST_F(AgentFiles, AnEndlessSessionFileIsPassedOverOrRefusedWithItsReason) {
  auto kimi = install(AgentName::Kimi, ".kimi");
  const fs::path kimi_session = kimi.config_dir / "sessions/g/s1";
  corvandel::testing::JsonlFile().record(json{{"role", "user"}, {"content", "hi"}}).write(kimi_session / "context.jsonl");
  endless(kimi_session / "state.json");
  corvandel::testing::write_file(kimi_session / "metadata.json", json{{"cwd", workspace.string()}}.dump());
  endless(kimi.config_dir / "sessions/g/s2/context.jsonl");

  auto copilot = install(AgentName::Copilot, ".copilot");
  endless(copilot.config_dir / "session-state/a/workspace.yaml");
  corvandel::testing::write_file(copilot.config_dir / "session-state/b/workspace.yaml", "cwd: " + workspace.string());
  endless(copilot.config_dir / "session-state/b/events.jsonl");

  auto claude = install(AgentName::Claude, ".claude");
  endless(claude.config_dir / "projects/p/s.jsonl");

  auto agy_history = install(AgentName::Agy, "agy-history");
  endless(agy_history.config_dir / "history.jsonl");
  auto agy_cache = install(AgentName::Agy, "agy-cache");
  endless(agy_cache.config_dir / "cache/last_conversations.json");
  auto hermes = install(AgentName::Hermes, "corvandel");
  endless(hermes.config_dir / "hermes/sessions.json");

  // The metadata falls back to the next file; the log that is no file is
  // not the session's.
  EXPECT_EQ(listed(AgentName::Kimi, kimi), std::vector<std::string>{"s1"});
  // The session folder whose workspace file is a device has no workspace.
  EXPECT_EQ(listed(AgentName::Copilot, copilot), std::vector<std::string>{"b"});
  // A store file the listing must read fails it, saying why.
  for (const auto& [agent, of] : {std::pair{AgentName::Agy, agy_history}, std::pair{AgentName::Agy, agy_cache},
                                  std::pair{AgentName::Hermes, hermes}}) {
    EXPECT_NE(listing_error(agent, of).find(kRefused), std::string::npos) << of.config_dir;
  }

  struct Extract {
    AgentName agent;
    model::AgentInstall of;
    fs::path file;
  };
  const Extract refused[] = {
      {AgentName::Kimi, kimi, kimi.config_dir / "sessions/g/s2/context.jsonl"},
      {AgentName::Claude, claude, claude.config_dir / "projects/p/s.jsonl"},
  };
  for (const Extract& e : refused) {
    for (const auto& failure : {extract_context(e.agent, e.of, session(e.file)).error(),
                                recent_messages(e.agent, e.of, session(e.file)).error()}) {
      EXPECT_NE(failure.full_message().find(kRefused), std::string::npos) << failure.full_message();
    }
  }
  // Copilot reads an unreadable log as an empty one.
  auto events = extract_context(AgentName::Copilot, copilot, session(copilot.config_dir / "session-state/b/events.jsonl"));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->fidelity, model::Fidelity::MetadataOnly);

  endless(home / "auth/auth.json");
  EXPECT_EQ(auth::json_auth(home / "auth/auth.json", false).authenticated, false);
}

}  // namespace
}  // namespace corvandel::adapters
