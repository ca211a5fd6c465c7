/*
 * Feeds item notifications to a Codex turn and compares the conversation items they leave behind:
 * id, kind, title, text and status. The turn tests start from a RunningTurn, whose handshake has
 * already put the user's message at index 0, so an item made by a notification comes after it.
 * Lines go in through notify, which adds the thread and turn ids, and results are read back
 * through shown_item. The last two tests need no turn: they call the helpers that turn tool
 * arguments, output and names into JSON or text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/conversations/codex/harness.h"

namespace corvandel::conversations::protocol::test {
namespace {

using nlohmann::json;

// The item after the user's message (the turn's first item), if any.
std::optional<Item> shown_item(const RunningTurn& turn) {
  // Copies the last item out, so the result stays valid while the turn goes on. After several
  // items were added this is the newest one, not the second.
  const auto& items = turn.conversation().items;
  if (items.size() < 2) return std::nullopt;
  return items.back();
}

// The id "3/c1" is the conversation's turn number, a slash and Codex's item id. Deltas append to
// the text, but the completed item's aggregatedOutput replaces it: "a\nb\n" becomes "a\nb\nc\n",
// not the two joined.
TEST(CodexItems, CommandGrowsWithItsOutputAndEndsWithItsExitCode) {
  RunningTurn turn;
  ASSERT_EQ(turn.notify("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls -a"}}}}),
            "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/c1", "commandExecution", "ls -a", "", "running"}));
  ASSERT_EQ(turn.notify("item/commandExecution/outputDelta", {{"itemId", "c1"}, {"delta", "a\n"}}), "ok");
  ASSERT_EQ(turn.notify("item/commandExecution/outputDelta", {{"itemId", "c1"}, {"delta", "b\n"}}), "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/c1", "commandExecution", "ls -a", "a\nb\n", "running"}));
  ASSERT_EQ(turn.notify("item/completed", {{"item",
                                            {{"type", "commandExecution"},
                                             {"id", "c1"},
                                             {"command", "ls -a"},
                                             {"aggregatedOutput", "a\nb\nc\n"},
                                             {"exitCode", 0},
                                             {"status", "completed"}}}}),
            "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/c1", "commandExecution", "ls -a", "a\nb\nc\n", "completed · exit 0"}));
  // Start, deltas and completion share one id and so one item; the other is the user's message.
  EXPECT_EQ(turn.conversation().items.size(), 2u);
}

// Deltas are keyed by itemId alone, so one may arrive before its item/started, or after its
// item/completed.
TEST(CodexItems, DeltasWithoutAStartedItemCreateOneAndKeepTheBase) {
  RunningTurn turn;
  // No command is known yet, so the title falls back to "Command".
  ASSERT_EQ(turn.notify("item/commandExecution/outputDelta", {{"itemId", "x"}, {"delta", "out"}}), "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/x", "commandExecution", "Command", "out", "running"}));

  ASSERT_EQ(turn.notify("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m"}, {"text", "Hi"}}}}), "ok");
  // Text arriving after completion is appended to "Hi" and leaves the status at "completed"; the
  // unknown id "n" below starts a new item as "running".
  ASSERT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "m"}, {"delta", " there"}}), "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/m", "agentMessage", "Codex", "Hi there", "completed"}));
  ASSERT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "n"}, {"delta", "new"}}), "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/n", "agentMessage", "Codex", "new", "running"}));
}

// An item without a status of its own ends as "completed" whatever its type, so one loop can check
// that for the whole table.
TEST(CodexItems, EachItemTypeHasItsTitleAndText) {
  struct Case {
    json item;
    std::string title;
    std::string text;
  };
  // Expected JSON has its keys in alphabetical order because nlohmann's default object sorts them.
  // Absent fields print as null, as with a fileChange without changes. A command that is no string
  // gives an empty title, and an unlisted type shows its type name but not its text.
  const Case cases[] = {
      {{{"type", "agentMessage"}, {"text", "Done."}}, "Codex", "Done."},
      {{{"type", "plan"}, {"text", "1. read"}}, "Plan", "1. read"},
      {{{"type", "commandExecution"}, {"command", 5}}, "", ""},
      {{{"type", "fileChange"}, {"changes", {{{"path", "a.txt"}, {"kind", "add"}}}}},
       "File changes",
       "[\n  {\n    \"kind\": \"add\",\n    \"path\": \"a.txt\"\n  }\n]"},
      {{{"type", "fileChange"}}, "File changes", "null"},
      {{{"type", "mcpToolCall"}, {"server", "docs"}, {"tool", "search"}, {"arguments", {{"q", "x"}}}},
       "docs / search",
       "{\n  \"arguments\": {\n    \"q\": \"x\"\n  },\n  \"error\": null,\n  \"result\": null\n}"},
      {{{"type", "dynamicToolCall"},
        {"namespace", "web"},
        {"tool", "fetch"},
        {"arguments", {{"imageUrl", 1}, {"body", "data:image/png;base64,AA"}, {"n", 2}}},
        {"contentItems", {{{"type", "inputText"}, {"text", "page"}}}},
        {"success", true}},
       "web / fetch",
       "{\n  \"arguments\": {\n    \"body\": \"[binary content omitted]\",\n    \"imageUrl\": \"[binary content "
       "omitted]\",\n    \"n\": 2\n  },\n  \"output\": \"page\",\n  \"success\": true\n}"},
      {{{"type", "functionCallOutput"}, {"name", "grep"}, {"output", "3 matches"}}, "grep", "3 matches"},
      {{{"type", "webSearch"}, {"query", "codex"}}, "Web search", "codex"},
      {{{"type", "imageView"}, {"path", "/tmp/a.png"}}, "Viewed image", "/tmp/a.png"},
      {{{"type", "contextCompaction"}}, "Context compacted", ""},
      {{{"type", "collabAgentToolCall"}, {"text", "ignored"}}, "Codex activity · collabAgentToolCall", ""},
      {{{"id", "i"}}, "Codex activity · ", ""},
  };
  for (const auto& c : cases) {
    // The cases share the id "i", so each needs its own turn to keep one item from updating the
    // last case's.
    RunningTurn turn;
    json item = c.item;
    if (!item.contains("id")) item["id"] = "i";
    ASSERT_EQ(turn.notify("item/completed", {{"item", item}}), "ok") << c.item;
    const auto shown = shown_item(turn);
    // Stops here when nothing was shown, since the checks below dereference the optional.
    ASSERT_TRUE(shown) << c.item;
    EXPECT_EQ(shown->id, "3/i");
    EXPECT_EQ(shown->kind, item.value("type", "")) << c.item;
    EXPECT_EQ(shown->title, c.title) << c.item;
    EXPECT_EQ(shown->text, c.text) << c.item;
    EXPECT_EQ(shown->status, "completed") << c.item;
  }
}

TEST(CodexItems, HiddenTypesAddNothingAndAMissingIdStillNamesTheTurn) {
  for (const char* type : {"userMessage", "reasoning", "hookPrompt"}) {
    RunningTurn turn;
    // Must be a copy: conversation() returns a reference, and comparing that with itself would
    // always succeed.
    const Conversation before = turn.conversation();
    ASSERT_EQ(turn.notify("item/started", {{"item", {{"type", type}, {"id", "r"}}}}), "ok");
    EXPECT_EQ(turn.conversation(), before) << type;
  }
  RunningTurn turn;
  ASSERT_EQ(turn.notify("item/started", {{"item", {{"type", "webSearch"}}}}), "ok");
  // Without an id only the turn prefix is left, which still makes a usable item id.
  EXPECT_EQ(shown_item(turn)->id, "3/");
  ASSERT_EQ(turn.notify("item/started", json::object()), "ok");  // no item at all
  EXPECT_EQ(shown_item(turn), (Item{"3/", "", "Codex activity · ", "", "running"}));
}

// The status is the item's own text, or "completed" if it has none, followed by " · exit N" when
// exitCode is an integer that fits a signed 64-bit value.
TEST(CodexItems, StatusTakesTheItemsOwnAndOnlyIntegerExitCodes) {
  struct Case {
    json item;
    bool completed;
    std::string status;
  };
  // 9223372036854775807 is the largest signed 64-bit value and is shown; one more is held as
  // unsigned and dropped, like 1.5 and "1". In the last case item/started wins over the item's own
  // "completed", yet the exit code is still added.
  const Case cases[] = {
      {{{"status", "failed"}, {"exitCode", 2}}, true, "failed · exit 2"},
      {{{"status", "declined"}}, true, "declined"},
      {{{"status", 3}}, true, "completed"},
      {{{"status", "completed"}, {"exitCode", -1}}, true, "completed · exit -1"},
      {{{"exitCode", 9223372036854775807}}, true, "completed · exit 9223372036854775807"},
      {{{"exitCode", 9223372036854775808u}}, true, "completed"},
      {{{"exitCode", 1.5}}, true, "completed"},
      {{{"exitCode", "1"}}, true, "completed"},
      {{{"status", "completed"}, {"exitCode", 1}}, false, "running · exit 1"},
  };
  for (const auto& c : cases) {
    RunningTurn turn;
    json item = c.item;
    item["type"] = "commandExecution";
    item["id"] = "c";
    ASSERT_EQ(turn.notify(c.completed ? "item/completed" : "item/started", {{"item", item}}), "ok") << c.item;
    EXPECT_EQ(shown_item(turn)->status, c.status) << c.item;
  }
}

TEST(CodexItems, PlanUpdatesReplaceTheTurnsPlanItem) {
  RunningTurn turn;
  // json::array fixes the outer list as an array; with bare braces nlohmann would decide between
  // array and object from their shape.
  json steps = json::array({{{"step", "read"}, {"status", "completed"}}});
  ASSERT_EQ(turn.notify("turn/plan/updated", {{"explanation", "first"}, {"plan", steps}}), "ok");
  ASSERT_EQ(turn.notify("turn/plan/updated", {{"explanation", "second"}, {"plan", steps}}), "ok");
  // The item id is the fixed "3/plan", so the second update lands on the first one's item instead
  // of adding a third.
  ASSERT_EQ(turn.conversation().items.size(), 2u);
  EXPECT_EQ(shown_item(turn),
            (Item{"3/plan", "plan", "Plan",
                  "{\n  \"explanation\": \"second\",\n  \"steps\": [\n    {\n      \"status\": \"completed\",\n"
                  "      \"step\": \"read\"\n    }\n  ]\n}",
                  "updated"}));
  // An update is not merged with the one before: fields it leaves out become null, and the old
  // explanation and steps are gone.
  ASSERT_EQ(turn.notify("turn/plan/updated", json::object()), "ok");
  EXPECT_EQ(shown_item(turn)->text, "{\n  \"explanation\": null,\n  \"steps\": null\n}");
}

TEST(CodexItems, TitlesAndTextsAreScrubbed) {
  // Declared before the turn, so the variable is set for the whole exchange and is removed only
  // after the turn is destroyed.
  corvandel::testing::ScopedEnv secret("CODEX_ITEMS_SECRET", "hunter2-hunter2");
  RunningTurn turn;
  ASSERT_EQ(turn.notify("item/started", {{"item",
                                          {{"type", "commandExecution"},
                                           {"id", "c"},
                                           {"command", "echo hunter2-hunter2"},
                                           {"aggregatedOutput", "hunter2-hunter2"}}}}),
            "ok");
  EXPECT_EQ(shown_item(turn), (Item{"3/c", "commandExecution", "echo [REDACTED]", "[REDACTED]", "running"}));
  // A secret split across two deltas is caught once the text is whole.
  ASSERT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "key hunter2-"}}), "ok");
  // Neither "key hunter2-" nor "hunter2 end" contains the value, so scrubbing each delta alone
  // would miss it; the joined text has to be scrubbed.
  ASSERT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "hunter2 end"}}), "ok");
  EXPECT_EQ(shown_item(turn)->text, "key [REDACTED] end");
}

TEST(CodexItems, ItemLimitsEndTheTurn) {
  RunningTurn turn;
  // Text of exactly kItemTextLimit bytes is still accepted; the next single byte is refused.
  ASSERT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "m"}, {"delta", std::string(kItemTextLimit, 'a')}}),
            "ok");
  EXPECT_EQ(turn.notify("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "b"}}),
            "A conversation item exceeded 256 KiB");
  // The refused delta leaves no trace: the text keeps its length from before.
  EXPECT_EQ(shown_item(turn)->text.size(), kItemTextLimit);

  RunningTurn full;
  // Counts from 1 because the user's message already takes a slot: 499 items here and that one
  // make 500.
  for (std::size_t i = 1; i < kItemLimit; ++i) {
    ASSERT_EQ(full.notify("item/started", {{"item", {{"type", "webSearch"}, {"id", std::to_string(i)}}}}), "ok");
  }
  EXPECT_EQ(full.notify("item/started", {{"item", {{"type", "webSearch"}, {"id", "last"}}}}),
            "Conversation reached 500 items; start a new conversation");
  // Item "1" already exists, so completing it takes no new slot and works even in a full
  // conversation.
  EXPECT_EQ(full.notify("item/completed", {{"item", {{"type", "webSearch"}, {"id", "1"}}}}), "ok");
}

TEST(CodexItems, ToolArgumentsHideBinaryContentAtAnyDepth) {
  // A value is hidden for its key, whatever its type (an object under "blob", false under
  // "encrypted_content"), or because it is a string starting with "data:". The plain "data" lacks
  // the colon and stays.
  const json arguments = {{"blob", {{"nested", 1}}},
                          {"list", {"data:x", "plain", 3, nullptr, {{"audio_url", "http://a"}}}},
                          {"encrypted_content", false},
                          {"keep", {{"image_url", "u"}, {"flag", true}}},
                          {"text", "data"}};
  const json expected = {{"blob", "[binary content omitted]"},
                         {"list", {"[binary content omitted]", "plain", 3, nullptr,
                                   {{"audio_url", "[binary content omitted]"}}}},
                         {"encrypted_content", "[binary content omitted]"},
                         {"keep", {{"image_url", "[binary content omitted]"}, {"flag", true}}},
                         {"text", "data"}};
  EXPECT_EQ(tool_arguments(arguments), expected);
  // The value passed in is itself checked, not just what it contains.
  EXPECT_EQ(tool_arguments("data:"), "[binary content omitted]");
  EXPECT_EQ(tool_arguments(4.5), 4.5);
}

TEST(CodexItems, ToolTextAndTitle) {
  struct TextCase {
    json value;
    std::string text;
  };
  // A string passes unchanged. From an array only entries of type inputText or input_text with
  // string text count, joined by a newline with none at the end. Other shapes give an empty text.
  const TextCase texts[] = {
      {"as is\n", "as is\n"},
      {json::array({{{"type", "inputText"}, {"text", "one"}},
                    {{"type", "inputImage"}, {"text", "skip"}},
                    {{"type", "input_text"}, {"text", "two"}}}),
       "one\ntwo"},
      {json::array({{{"type", "inputText"}, {"text", 1}}, {{"text", "untyped"}}}), ""},
      {json::array(), ""},
      {{{"text", "object"}}, ""},
      {nullptr, ""},
  };
  for (const auto& c : texts) EXPECT_EQ(tool_text(c.value), c.text) << c.value;

  struct TitleCase {
    json item;
    std::string title;
  };
  // The namespace and " / " appear only when it is a non-empty string. A missing tool leaves its
  // part empty, giving "ns / ".
  const TitleCase titles[] = {
      {{{"namespace", "ns"}, {"tool", "t"}}, "ns / t"},
      {{{"namespace", ""}, {"tool", "t"}}, "t"},
      {{{"namespace", 3}, {"tool", "t"}}, "t"},
      {{{"tool", "t"}}, "t"},
      {{{"namespace", "ns"}}, "ns / "},
  };
  for (const auto& c : titles) EXPECT_EQ(tool_title(c.item, "tool"), c.title) << c.item;
  EXPECT_EQ(text(json{{"a", "x"}}, "a"), "x");
  EXPECT_EQ(text(json{{"a", 1}}, "a"), "");
  // An array has no keys, so the lookup must give "" here rather than throw.
  EXPECT_EQ(text(json::array({"a"}), "a"), "");
}

}  // namespace
}  // namespace corvandel::conversations::protocol::test
