// A chat handed to another agent through the desktop's control socket, as
// an agent's "handoff" tool call reaches it: the fake agents of the
// headless chat tests stand in for the target, the chat's project is a git
// repository of the test's own.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/ledger/ledger.h"
#include "src/control/control.h"
#include "tests/core/conversations/headless_chat/headless_fixture.h"
#include "tests/src/entry/desktop_fixture.h"
#include "tests/support/control_client.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ControlClient;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::write_file;
using nlohmann::json;

class ControlHandoff : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(desktop_.start(), std::nullopt); }
  void TearDown() override {
    headless_chat::end_every_run();
    shutdown(desktop_.app());
  }

  fs::path home() const { return desktop_.path("home") / ".corvandel"; }
  fs::path chats() const { return desktop_.data_dir() / "chats"; }
  fs::path project() const { return repo_.root(); }
  fs::path chat_file(const std::string& id) const { return chats() / (id + ".json"); }

  json call(const json& params) {
    ControlClient client(home() / "control.sock");
    EXPECT_EQ(client.hello(corvandel::testing::control_token(home())), R"({"kind":"ok"})");
    return client.call(1, "handoff", params);
  }

  // A Codex chat in the project: a request, a tool call and a reply.
  json write_chat(const std::string& id, const json& items) const {
    json chat{{"id", id},        {"title", "Parser"},  {"agent", "codex"},  {"model", "gpt-5-codex"},
              {"mode", "edit"},  {"projectPath", project().string()},         {"sessionId", "thread-1"},
              {"createdAt", 1},  {"updatedAt", 2},     {"items", items}};
    write_file(chat_file(id), chat.dump(), 0600);
    return chat;
  }
  static json worked_items() {
    return json::array({{{"kind", "user"}, {"text", "Refactor the parser"}},
                        {{"kind", "tool"}, {"label", "Bash"}, {"detail", "make test"}},
                        {{"kind", "text"}, {"text", "Changed the parser.\nNext: run the tests"}}});
  }

  // Every version of the project's ledger entries, in file order.
  std::vector<ledger::LedgerEntry> ledger_lines() const {
    std::vector<ledger::LedgerEntry> entries;
    const fs::path file = ledger::ledger_path(project());
    if (!fs::exists(file)) return entries;
    const std::string text = read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      entries.push_back(ledger::parse_line(text.substr(start, end - start)).value());
      start = end + 1;
    }
    return entries;
  }

  std::vector<json> agent_runs() const {
    std::vector<json> runs;
    if (!fs::exists(log_)) return runs;
    const std::string text = read_file(log_);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      runs.push_back(json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return runs;
  }

  entry::testing::Desktop desktop_;
  corvandel::testing::GitRepo repo_;
  fs::path log_ = desktop_.path("agent-runs.jsonl");
  ScopedEnv claude_{"CORVANDEL_CLAUDE_BIN", headless_chat::fake_agent("fake_claude.py").string()};
  ScopedEnv codex_{"CORVANDEL_CODEX_BIN", headless_chat::fake_agent("fake_codex.py").string()};
  ScopedEnv log_env_{"FAKE_AGENT_LOG", log_.string()};
  ScopedEnv mode_{"FAKE_AGENT_MODE", std::nullopt};
  ScopedEnv exit_{"FAKE_AGENT_EXIT", std::nullopt};
  ScopedEnv ignore_term_{"FAKE_AGENT_IGNORE_TERM", std::nullopt};
};

TEST_F(ControlHandoff, TheTargetRunsInTheSameChatWithTheHandoffAsItsPromptAndTheLedgerFollows) {
  write_chat("chat-1", worked_items());
  const json answer = call({{"chat_id", "chat-1"}, {"target_agent", "claude"}, {"note", "mind the cache"},
                            {"model", "sonnet"}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const json result = answer["result"];
  const std::string ledger_id = result["ledger_id"];
  EXPECT_EQ(result, (json{{"chat_id", "chat-1"},
                          {"fidelity", "partial"},
                          {"ledger_id", ledger_id},
                          {"lost", {"1 tool call(s) ran in the source chat; their output is not included."}},
                          {"status", "running"}}));
  headless_chat::wait_until_ended("chat-1");

  const json chat = json::parse(read_file(chat_file("chat-1")));
  EXPECT_EQ(chat["agent"], "claude");
  EXPECT_EQ(chat["model"], "sonnet");
  const json& items = chat["items"];
  ASSERT_GE(items.size(), 4u) << chat.dump();
  EXPECT_EQ(json(std::vector<json>(items.begin(), items.begin() + 3)), worked_items());
  EXPECT_EQ(items[3]["kind"], "user");
  const std::string prompt = items[3]["text"];
  EXPECT_TRUE(prompt.starts_with(std::string(chat_handoff::kPromptPreamble) + "\n\n# CORVANDEL handoff\n")) << prompt;
  EXPECT_NE(prompt.find("| From | codex |\n| Session | thread-1 |"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## Note from the user\n\nmind the cache\n"), std::string::npos) << prompt;
  EXPECT_EQ(items.back(), (json{{"kind", "text"}, {"text", "echo: " + prompt}}));
  // The target began a native session of its own.
  EXPECT_NE(chat["sessionId"], "thread-1");

  const std::vector<json> runs = agent_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["agent"], "claude");
  EXPECT_EQ(runs[0]["argv"], json::array({"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                          "acceptEdits", "--model", "sonnet"}));
  EXPECT_EQ(runs[0]["stdin"], prompt);

  const std::vector<ledger::LedgerEntry> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, ledger::LedgerStatus::prepared());
  EXPECT_EQ(lines[1].status, ledger::LedgerStatus::launched());
  for (const ledger::LedgerEntry& line : lines) {
    EXPECT_EQ(line.id, ledger_id);
    EXPECT_EQ(line.source_agent, "codex");
    EXPECT_EQ(line.source_session, "thread-1");
    EXPECT_EQ(line.target_agent, "claude");
    EXPECT_EQ(line.workspace, project().string());
    EXPECT_EQ(line.git_branch, "main");
    EXPECT_TRUE(line.auto_continue);
    EXPECT_EQ(line.chain_id, std::nullopt);
    EXPECT_TRUE(line.note_present);
  }
  EXPECT_EQ(read_file(lines[0].handoff_path), prompt.substr(chat_handoff::kPromptPreamble.size() + 2));
  EXPECT_EQ(read_file(project() / ".corvandel" / "handoff.md"), read_file(lines[0].handoff_path));
}

TEST_F(ControlHandoff, ARefusedHandoffWritesNothing) {
  // A header's value ends at a quote, and the next pass reads what follows
  // as an assignment's value: this text still changes when the rendered
  // handoff is redacted once more.
  const std::string secret_looking = "send x-api-key: #'abcd with it";
  struct Case {
    std::string what;
    json items;
    json params;
    json error;
  };
  const std::vector<Case> cases = {
      {"no target", worked_items(), {{"chat_id", "c"}},
       {{"code", "invalid_params"}, {"message", "target_agent is required"}}},
      {"an agent headless chat cannot run", worked_items(), {{"chat_id", "c"}, {"target_agent", "opencode"}},
       {{"code", "invalid_params"}, {"message", "headless chat supports codex and claude"}}},
      {"no such chat", worked_items(), {{"chat_id", "other"}, {"target_agent", "claude"}},
       {{"code", "not_found"}, {"message", "no chat other"}}},
      {"the source agent itself", worked_items(), {{"chat_id", "c"}, {"target_agent", "codex"}},
       {{"code", "internal"}, {"message", "choose a different agent for handoff"}}},
      {"nothing to hand off", json::array({{{"kind", "text"}, {"text", "Hello"}}}),
       {{"chat_id", "c"}, {"target_agent", "claude"}},
       {{"code", "internal"}, {"message", "this chat has no messages to hand off yet"}}},
      {"text still secret-looking after redaction",
       json::array({{{"kind", "user"}, {"text", secret_looking}}}), {{"chat_id", "c"}, {"target_agent", "claude"}},
       {{"code", "internal"}, {"message", std::string(chat_handoff::kStillSecret)}}},
  };
  for (const Case& c : cases) {
    write_chat("c", c.items);
    const std::string before = read_file(chat_file("c"));
    EXPECT_EQ(call(c.params)["error"], c.error) << c.what;
    EXPECT_EQ(read_file(chat_file("c")), before) << c.what;
    EXPECT_FALSE(fs::exists(project() / ".corvandel")) << c.what;
    EXPECT_TRUE(agent_runs().empty()) << c.what;
  }
}

TEST_F(ControlHandoff, AProjectWhoseCorvandelFolderIsALinkIsRefusedBeforeAnythingIsRendered) {
  write_chat("c", worked_items());
  const fs::path elsewhere = desktop_.path("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, project() / ".corvandel");
  EXPECT_EQ(call({{"chat_id", "c"}, {"target_agent", "claude"}})["error"],
            (json{{"code", "invalid_params"}, {"message", "project .corvandel directory must not be a symlink"}}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(agent_runs().empty());
}

TEST_F(ControlHandoff, ATargetThatCannotStartLeavesTheEntryFailed) {
  write_chat("c", worked_items());
  const std::string before = read_file(chat_file("c"));
  ScopedEnv missing("CORVANDEL_CLAUDE_BIN", desktop_.path("no-claude-here").string());
  const json answer = call({{"chat_id", "c"}, {"target_agent", "claude"}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "internal");
  EXPECT_EQ(read_file(chat_file("c")), before);

  const std::vector<ledger::LedgerEntry> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, ledger::LedgerStatus::prepared());
  EXPECT_EQ(lines[1].status, ledger::LedgerStatus::failed("target launch failed"));
  EXPECT_EQ(lines[1].id, lines[0].id);
}

}  // namespace
}  // namespace corvandel::control
