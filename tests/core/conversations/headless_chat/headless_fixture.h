// A chats folder, a git project and the fake agents of
// tests/fixtures/headless for the headless chat tests. Every run a test
// leaves is stopped, and its reader waited for, before the folders go.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/conversations/headless_chat/headless_chat.h"
#include "core/conversations/headless_chat/headless_chat_internal.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::control::protocol {
inline void PrintTo(const ControlError& error, std::ostream* out) {
  *out << code_name(error.code) << ": " << error.message;
}
}  // namespace corvandel::control::protocol

namespace corvandel::headless_chat {

using nlohmann::json;

inline std::filesystem::path fake_agent(const std::string& name) {
  return corvandel::testing::fixtures_dir() / "headless" / name;
}

// Stops what still runs, then waits for every reader to finish.
inline void end_every_run() {
  std::vector<std::string> live;
  {
    RunTable& table = run_table();
    std::lock_guard guard(table.mutex);
    for (const auto& entry : table.runs) live.push_back(entry.first);
  }
  for (const std::string& id : live) (void)stop(json{{"chat_id", id}});
  wait_until_quiet();
}

class HeadlessChatTest : public ::testing::Test {
 protected:
  void TearDown() override { end_every_run(); }

  std::filesystem::path chats() const { return dir_ / "state" / "chats"; }
  const std::filesystem::path& project() const { return repo_.root(); }
  const corvandel::testing::TempDir& dir() const { return dir_; }

  json chat_args(const std::string& agent, const std::string& prompt) const {
    return json{{"prompt", prompt}, {"project", project().string()}, {"agent", agent}};
  }

  // Sends, expects the run to start, and waits for its end.
  std::string run_to_end(const json& args) const {
    auto sent = send(args);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    if (!sent) return "";
    const std::string id = (*sent)["chat_id"].get<std::string>();
    wait_until_ended(id);
    return id;
  }

  json chat(const std::string& id) const { return json::parse(corvandel::testing::read_file(chats() / (id + ".json"))); }
  json run_file(const std::string& id) const { return json::parse(corvandel::testing::read_file(chats() / (id + ".run"))); }

  // Every run of the fakes, oldest first: {"agent", "argv", "cwd", "stdin"}.
  std::vector<json> agent_runs() const {
    std::vector<json> runs;
    const std::string log = corvandel::testing::read_file(log_);
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      runs.push_back(json::parse(log.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return runs;
  }

  void write_chat(const json& chat) const {
    corvandel::testing::write_file(chats() / (chat["id"].get<std::string>() + ".json"), chat.dump(), 0600);
  }

 private:
  corvandel::testing::TempDir dir_;
  corvandel::testing::GitRepo repo_;
  std::filesystem::path log_ = dir_ / "agent-runs.jsonl";
  corvandel::testing::ScopedEnv chats_dir_{"CORVANDEL_CHATS_DIR", chats().string()};
  corvandel::testing::ScopedEnv codex_{"CORVANDEL_CODEX_BIN", fake_agent("fake_codex.py").string()};
  corvandel::testing::ScopedEnv claude_{"CORVANDEL_CLAUDE_BIN", fake_agent("fake_claude.py").string()};
  corvandel::testing::ScopedEnv log_env_{"FAKE_AGENT_LOG", log_.string()};
  corvandel::testing::ScopedEnv mode_{"FAKE_AGENT_MODE", std::nullopt};
  corvandel::testing::ScopedEnv exit_{"FAKE_AGENT_EXIT", std::nullopt};
  corvandel::testing::ScopedEnv ignore_term_{"FAKE_AGENT_IGNORE_TERM", std::nullopt};
};

}  // namespace corvandel::headless_chat
