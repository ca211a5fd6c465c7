/*
 * Feeds sample agent output to final_text and checks which piece of it is taken as the agent's
 * answer. Each test is a table of cases run through expect_answers, and the agent named in a case
 * decides how its output is read: as one JSON document, as a stream of JSON lines or as plain
 * text. In the expected answers outer white space is gone, and output without a usable answer
 * gives nullopt. The cases share no state, so they can be reordered or extended freely.
 */
#include "core/dot/final_text/final_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvandel::dot::final_text {
namespace {

using model::AgentName;

// An answer of nullopt means that no answer may be found, which is not the same as an empty
// string.
struct Case {
  const char* name;
  AgentName agent;
  std::string output;
  std::optional<std::string> answer;
};

// EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
void expect_answers(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(final_text(c.agent, c.output), c.answer) << c.name;
  }
}

TEST(FinalText, Claude) {
  // For Claude the presence of a result key picks the line, whatever its type. A null in the last
  // such line therefore gives no answer and does not fall back to "earlier". Trailing lines that
  // are not JSON are passed over, and a document without a result is not returned as raw text.
  expect_answers({
      {"print mode document", AgentName::Claude,
       R"({"type":"result","subtype":"success","is_error":false,"result":"  All tests pass.\n"})" "\n",
       "All tests pass."},
      {"blank result and nothing else", AgentName::Claude, R"({"type":"result","result":"   "})", std::nullopt},
      {"document without result", AgentName::Claude, R"({"type":"result","subtype":"error_max_turns"})",
       std::nullopt},
      {"stream whose last line is no JSON", AgentName::Claude,
       "{\"type\":\"system\",\"subtype\":\"init\"}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"draft\"}]}}\n"
       "{\"type\":\"result\",\"result\":\"final\"}\n"
       "Warning: session not saved\n",
       "final"},
      {"CRLF stream", AgentName::Claude, "{\"type\":\"result\",\"result\":\"crlf\"}\r\nnot json\r\n", "crlf"},
      // The last line with a result decides, even when an earlier one reads.
      {"last result line is not text", AgentName::Claude,
       "{\"type\":\"result\",\"result\":\"earlier\"}\n{\"type\":\"result\",\"result\":null}\n", std::nullopt},
      {"result key on a line of another type", AgentName::Claude,
       "{\"type\":\"result\",\"result\":\"old\"}\n{\"type\":\"other\",\"result\":\"newest\"}\n", "newest"},
      {"plain text", AgentName::Claude, "\n  I changed two files.\n\n", "I changed two files."},
  });
}

TEST(FinalText, Codex) {
  // The text is pasted in as raw JSON, so a caller supplies the quotes for a string and can pass
  // 42 to get a number.
  auto message = [](const char* text) {
    return std::string(R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":)") + text + "}}";
  };
  const std::string reasoning = R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})";
  const std::string turn = R"({"type":"turn.completed","usage":{"input_tokens":1}})";
  // Unlike Claude's result, a blank last message falls back to the one before it. An item of
  // another type lets msg be read instead, but an item.completed line with no item at all gives
  // nothing even when it has a msg.
  expect_answers({
      {"several agent messages give the last", AgentName::Codex,
       R"({"type":"thread.started"})" "\n" + message(R"("first")") + "\n" + message(R"("second")") + "\n" + turn +
           "\n",
       "second"},
      {"later lines of other kinds are passed over", AgentName::Codex,
       message(R"("  answer  ")") + "\n" + reasoning + "\n" + turn + "\n", "answer"},
      {"only items of other types", AgentName::Codex, reasoning + "\n" + turn + "\n", std::nullopt},
      {"an empty last message gives the one before", AgentName::Codex,
       message(R"("kept")") + "\n" + message(R"(" ")") + "\n", "kept"},
      {"item of another type falls to its msg", AgentName::Codex,
       R"({"type":"item.completed","item":{"type":"reasoning"},"msg":{"type":"agent_message","message":"from msg"}})",
       "from msg"},
      {"item.completed without an item yields nothing", AgentName::Codex,
       R"({"type":"item.completed","msg":{"type":"agent_message","message":"ignored"}})", std::nullopt},
      {"message text that is no string", AgentName::Codex, message("42"), std::nullopt},
      {"msg events", AgentName::Codex,
       R"({"type":"event","msg":{"type":"agent_message","message":" older stream "}})" "\n"
       R"({"type":"event","msg":{"type":"task_complete"}})",
       "older stream"},
      {"a line without a type yields nothing", AgentName::Codex,
       R"({"id":"0","msg":{"type":"agent_message","message":"untyped"}})", std::nullopt},
      {"plain text", AgentName::Codex, "done\n", "done"},
  });
}

TEST(FinalText, OpenCodeAndKilo) {
  // The last text event is blank and belongs to another message than the first, so the answer must
  // come from the earlier event.
  const std::string events =
      R"({"type":"step_start","sessionID":"ses_1","part":{"messageID":"msg_1","type":"step-start"}})" "\n"
      R"({"type":"text","sessionID":"ses_1","part":{"messageID":"msg_1","type":"text","text":"Fixed the bug."}})" "\n"
      R"({"type":"text","sessionID":"ses_1","part":{"messageID":"msg_2","type":"text","text":"  "}})" "\n"
      R"({"type":"step_finish","sessionID":"ses_1","part":{"messageID":"msg_2","type":"step-finish"}})" "\n";
  for (AgentName agent : {AgentName::OpenCode, AgentName::Kilo}) {
    // The line's own text is used when the part has none. A part text of the wrong type, such as
    // 5, does not open that way and leaves the line without an answer.
    expect_answers({
        {"an empty last text gives the earlier one", agent, events, "Fixed the bug."},
        {"text on the line when the part has none", agent,
         R"({"type":"text","part":{"type":"text"},"text":" own "})", "own"},
        {"a part text that is no string", agent, R"({"type":"text","part":{"text":5},"text":"own"})",
         std::nullopt},
        {"no text events", agent, R"({"type":"step_finish","part":{"text":"not an answer"}})", std::nullopt},
        {"plain text", agent, "plain answer", "plain answer"},
    });
  }
}

TEST(FinalText, OtherAgents) {
  // "content" wins over "text" and "message" when all are present; a blank or non-string value
  // moves on to the next key. Output that begins like JSON but does not parse, as "[1, 2", gives
  // nothing, while the valid value 42 is kept as plain text.
  expect_answers({
      {"first key in order", AgentName::Copilot, R"({"message":"m","text":"t","content":"c"})", "c"},
      {"blank keys are passed over", AgentName::Goose, R"({"result":" ","content":7,"message":" m "})", "m"},
      {"last JSON line", AgentName::Kimi, "{\"text\":\"earlier\"}\n{\"text\":\"later\"}\nnot json\n", "later"},
      // Only the last line that reads is the document.
      {"earlier lines are not tried", AgentName::Pi, "{\"text\":\"earlier\"}\n{\"type\":\"done\"}\n",
       std::nullopt},
      {"a bare JSON value is plain text", AgentName::Grok, "42\n", "42"},
      {"plain text", AgentName::Hermes, "  several\nlines  \n", "several\nlines"},
      {"plain text beginning with a bracket", AgentName::Agy, "[1, 2", std::nullopt},
      {"nothing", AgentName::Muse, " \n\t", std::nullopt},
  });
}

TEST(FinalText, Trimmed) {
  EXPECT_EQ(trimmed("  a b \n"), "a b");
  EXPECT_EQ(trimmed(" \t\r\n"), std::nullopt);
  // The no-break space and the em space are trimmed as well, so the rule covers Unicode white
  // space and not just the ASCII kind.
  EXPECT_EQ(trimmed("\u00a0x\u2003"), "x");
}

}  // namespace
}  // namespace corvandel::dot::final_text
