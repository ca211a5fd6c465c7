// How one agent event changes the chat, which events fail a run, and the
// record of a run's end.
#include <gtest/gtest.h>

#include "core/conversations/headless_chat/headless_chat_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::headless_chat {
namespace {

using nlohmann::json;

// A tool call leaves only this fixed entry: the detail is empty and the tool's name is not kept.
const json kTool{{"kind", "tool"}, {"label", "Agent tool"}, {"detail", ""}};
json reply(const std::string& text) { return json{{"kind", "text"}, {"text", text}}; }

// Takes the chat by value, so each call folds into its own copy. The 42 is the time given to
// fold_event and comes back as updatedAt.
json folded(const json& event, json chat = json{{"id", "c"}, {"sessionId", nullptr}, {"items", json::array()}}) {
  fold_event(chat, event, 42);
  return chat;
}

TEST(FoldEvent, TakesSessionsRepliesAndToolsFromBothAgents) {
  struct Case {
    json event;
    json session;
    json items;
  };
  const json none = json::array();
  // A session id must be text, so 7 leaves it null. Items count only when completed; a started
  // command adds nothing. For an assistant message the tool entries come before the text, whatever
  // their order in the content: text, Bash, thinking, Read gives two tool entries and then "Here".
  const std::vector<Case> cases = {
      {{{"type", "thread.started"}, {"thread_id", "t-1"}}, "t-1", none},
      // A thread event names its thread only by thread_id.
      {{{"type", "thread.started"}, {"session_id", "s-1"}}, nullptr, none},
      {{{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}}, "s-1", none},
      {{{"type", "result"}, {"session_id", 7}}, nullptr, none},
      {{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "Done"}}}}, nullptr,
       json::array({reply("Done")})},
      {{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", 5}}}}, nullptr, none},
      {{{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "Hmm"}}}}, nullptr, none},
      {{{"type", "item.completed"}, {"item", {{"type", "file_change"}}}}, nullptr, json::array({kTool})},
      {{{"type", "item.completed"}, {"item", {{"type", 3}}}}, nullptr, none},
      {{{"type", "item.started"}, {"item", {{"type", "command_execution"}}}}, nullptr, none},
      {{{"type", "assistant"},
        {"session_id", "s-2"},
        {"message",
         {{"content", json::array({{{"type", "text"}, {"text", "Here"}},
                                   {{"type", "tool_use"}, {"name", "Bash"}},
                                   {{"type", "thinking"}, {"thinking", "..."}},
                                   {{"type", "tool_use"}, {"name", "Read"}}})}}}},
       "s-2", json::array({kTool, kTool, reply("Here")})},
      {{{"type", "assistant"}, {"message", {{"content", "text"}}}}, nullptr, none},
      {json::array({1, 2}), nullptr, none},
  };
  for (const Case& c : cases) {
    const json chat = folded(c.event);
    EXPECT_EQ(chat["sessionId"], c.session) << c.event.dump();
    EXPECT_EQ(chat["items"], c.items) << c.event.dump();
    // The time is set for ignored events as well, even for one that is a list instead of an
    // object.
    EXPECT_EQ(chat["updatedAt"], 42) << c.event.dump();
  }
}

TEST(FoldEvent, LeavesItemsThatAreNoListAlone) {
  // This event would add a reply to a proper list. Here the items are a text or absent, and they
  // are neither replaced nor created.
  const json event{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "Done"}}}};
  EXPECT_EQ(folded(event, json{{"id", "c"}, {"items", "x"}})["items"], "x");
  EXPECT_FALSE(folded(event, json{{"id", "c"}}).contains("items"));
}

TEST(FoldEvent, MasksSecretsInWhatTheAgentSays) {
  // The value has to be in the environment while the event is folded: it is found there and masked
  // inside the reply, with the words around it kept.
  corvandel::testing::ScopedEnv secret("HEADLESS_EVENT_SECRET", "hunter2-hunter2");
  const json event{{"type", "item.completed"},
                   {"item", {{"type", "agent_message"}, {"text", "the password is hunter2-hunter2"}}}};
  EXPECT_EQ(folded(event)["items"], json::array({reply("the password is [REDACTED]")}));
}

TEST(MarksFailure, OnlyAFailedTurnOrAnErrorResult) {
  // The flag must be the boolean true, not the text "true", and it counts only on a result event.
  // A bare text "turn.failed" is no event object and marks nothing.
  const std::vector<std::pair<json, bool>> cases = {
      {{{"type", "turn.failed"}}, true},
      {{{"type", "result"}, {"is_error", true}}, true},
      {{{"type", "result"}, {"is_error", false}}, false},
      {{{"type", "result"}, {"is_error", "true"}}, false},
      {{{"type", "result"}}, false},
      {{{"type", "assistant"}, {"is_error", true}}, false},
      {{{"type", "turn.completed"}}, false},
      {json("turn.failed"), false},
  };
  for (const auto& [event, failed] : cases) EXPECT_EQ(marks_failure(event), failed) << event.dump();
}

TEST(EndRecord, StopBeatsFailureAndOnlyACleanExitIsIdle) {
  struct Case {
    std::optional<AgentExit> exit;
    bool stopped;
    bool failed;
    json record;
  };
  // The signalled exit is an AgentExit without a code. It differs from a missing AgentExit, the
  // std::nullopt in the last rows, yet both are recorded with a null exit_code.
  const AgentExit clean{0}, three{3}, signalled{std::nullopt};
  // The order of precedence is stopped, then failed, then the exit itself. A clean exit after a
  // stop is still "stopped", and code 0 after a failed turn is still "failed". Only code 0 with
  // neither flag gives "idle"; code 3 or no code at all counts as a failure.
  const std::vector<Case> cases = {
      {clean, true, true, {{"exit_code", 0}, {"status", "stopped"}}},
      {signalled, true, false, {{"exit_code", nullptr}, {"status", "stopped"}}},
      {clean, false, true, {{"exit_code", 0}, {"status", "failed"}}},
      {clean, false, false, {{"exit_code", 0}, {"status", "idle"}}},
      {three, false, false, {{"exit_code", 3}, {"status", "failed"}}},
      {signalled, false, false, {{"exit_code", nullptr}, {"status", "failed"}}},
      {std::nullopt, true, false, {{"exit_code", nullptr}, {"status", "stopped"}}},
      {std::nullopt, false, false, {{"exit_code", nullptr}, {"status", "failed"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_record(c.exit, c.stopped, c.failed), c.record) << c.record.dump();
  }
}

}  // namespace
}  // namespace corvandel::headless_chat
