/*
 * Checks how the newest session is picked and how messages are read across agents. One test feeds
 * timed references straight to newest_of. The other writes Claude, Codex and Copilot transcripts
 * under one temporary home, reads each session through both recent_messages and extract_context,
 * and compares the two results. A change to one reading path that misses the other shows up here,
 * in the messages or in the error text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/reader.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using model::AgentName;
using nlohmann::json;

TEST(Dispatch, NewestIsGreatestTimeLastAmongEquals) {
  auto at = [](long s, const char* id) {
    return model::SessionRef{id, "/w", system_clock::time_point(seconds(s)), std::nullopt, "/n"};
  };
  EXPECT_FALSE(newest_of({}));
  EXPECT_EQ(newest_of({at(5, "a"), at(9, "b"), at(1, "c")})->id, "b");
  // Sessions a and b share second 9 and b wins by coming later, so input order matters when times
  // are equal.
  EXPECT_EQ(newest_of({at(9, "a"), at(9, "b"), at(1, "c")})->id, "b");
}

// Read from the session's end, the recent messages are the handoff
// document's, whatever the reader drops, merges, strips or cuts on the way.
TEST(Dispatch, RecentMessagesAreTheHandoffsMessages) {
  corvandel::testing::TempDir home;
  const std::string workspace = (home / "work").string();
  const std::string long_text(7000, 'l');

  corvandel::testing::ClaudeTranscript claude("c1", workspace);
  // Twenty rounds make 40 messages, well past the cap of 15, so both reads have to drop the older
  // ones.
  for (int i = 0; i < 20; ++i) claude.user("ask " + std::to_string(i)).assistant("answer " + std::to_string(i));
  // The awkward records sit at the end of the transcript, inside the stretch that a read from the
  // end meets first.
  claude.user("keep <private>hidden</private>this")
      .sidechain_assistant("side")
      .raw("{broken")
      .user_blocks(json::array({json{{"type", "tool_result"}, {"content", "out"}}}))
      .assistant(long_text)
      .tool_use("/w/a.txt")
      .raw("");
  model::AgentInstall claude_install{AgentName::Claude, {}, {}, "test", home / "claude"};

  corvandel::testing::write_file(home / "codex/attachments/brief.txt", "the brief");
  corvandel::testing::CodexRollout codex("x1", workspace);
  for (int i = 0; i < 20; ++i) codex.user_event("do " + std::to_string(i)).agent_event("done " + std::to_string(i));
  // The same text arrives as an event and as a response record, and the long answer comes twice in
  // a row, so both reads must agree on what counts as a repeat.
  codex.user_event("twice")
      .response_text("user", "twice")
      .user_event("pasted text file: " + (home / "codex/attachments/brief.txt").string() +
                  ". read this file before continuing")
      .agent_event(long_text)
      .agent_event(long_text);
  model::AgentInstall codex_install{AgentName::Codex, {}, {}, "test", home / "codex"};

  corvandel::testing::JsonlFile copilot;
  for (int i = 0; i < 20; ++i) {
    copilot.record(json{{"type", "user.message"}, {"data", {{"content", "hi " + std::to_string(i)}}}})
        .record(json{{"type", "tool.call"}, {"data", {{"name", "x"}}}})
        .record(json{{"type", "assistant.message"}, {"data", {{"role", "assistant"}, {"content", long_text}}}});
  }
  model::AgentInstall copilot_install{AgentName::Copilot, {}, {}, "test", home / "copilot"};

  struct Case {
    AgentName agent;
    model::AgentInstall install;
    fs::path file;
  };
  const Case cases[] = {
      {AgentName::Claude, claude_install, claude.write(claude_install.config_dir)},
      {AgentName::Codex, codex_install, codex.write(codex_install.config_dir)},
      {AgentName::Copilot, copilot_install, copilot.write(home / "copilot/session-state/s/events.jsonl")},
      {AgentName::Claude, claude_install, home / "missing.jsonl"},
      {AgentName::Copilot, copilot_install, home / "missing/events.jsonl"},
  };
  for (const Case& c : cases) {
    const model::SessionRef session{"s", workspace, {}, std::nullopt, c.file};
    auto recent = recent_messages(c.agent, c.install, session);
    auto document = extract_context(c.agent, c.install, session);
    // Both reads must agree on success before either result is opened, since the branch below
    // takes an error from both.
    ASSERT_EQ(recent.has_value(), document.has_value()) << c.file;
    if (!document) {
      EXPECT_EQ(recent.error().full_message(), document.error().full_message());
      continue;
    }
    EXPECT_EQ(*recent, document->messages) << c.file;
    // Equality would also hold if both reads returned the whole conversation, so the cap is
    // checked on its own.
    EXPECT_LE(recent->size(), 15u);
  }
}

}  // namespace
}  // namespace corvandel::adapters
