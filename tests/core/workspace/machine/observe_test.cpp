/*
 * Checks how tool calls and tool output are picked out of the JSON that different agents print.
 * walk gathers tool uses and walk_output gathers output, each appending to a list it is given;
 * both may read the same value. output_of, strip_shell_trailer and summarize_tool_input are also
 * tested directly, for their limits and for the text they leave alone. The functions are called on
 * plain values, so no machine needs to be running.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/workspace/machine/machine.h"

namespace corvandel::machine {
namespace {

// nlohmann::json keeps object keys sorted, and the order of results in the Walk test rests on
// that. value() throws if a row's text is malformed.
nlohmann::json parse(std::string_view text) { return util::parse_strict(text).value(); }

// One JSON value and the tools expected from it, in order. An empty list means that nothing may be
// found.
struct ToolCase {
  const char* json;
  std::vector<ObservedTool> expected;
};

TEST(Walk, FindsToolUsesByNameInDepthFirstKeyOrder) {
  // The name decides whether a tool counts and which action it gets; the input only supplies the
  // detail. file_path wins over path, giving "a" and not "b", and a cmd that is a number is passed
  // over for filePath. An input that is missing or not an object still yields a tool, with an
  // empty detail. Read, an empty name and the type "tool_call" yield nothing.
  const ToolCase cases[] = {
      {R"({"type":"tool_use","name":"Bash","input":{"command":"ls -la"}})", {{"ls -la", ToolAction::Command}}},
      {R"({"type":"tool_use","name":"MultiEdit","input":{"path":"b","file_path":"a"}})", {{"a", ToolAction::FileEdit}}},
      {R"({"type":"tool_use","name":"apply_patch","input":{"cmd":1,"filePath":"f"}})", {{"f", ToolAction::FileEdit}}},
      {R"({"type":"tool_use","name":"exec_command","input":"ls"})", {{"", ToolAction::Command}}},
      {R"({"type":"tool_use","name":"write"})", {{"", ToolAction::FileEdit}}},
      {R"({"type":"tool_use","name":"Read","input":{"path":"a"}})", {}},
      {R"({"type":"tool_use","name":"","input":{"path":"a"}})", {}},
      {R"({"type":"tool_call","name":"bash","input":{"command":"ls"}})", {}},
      // The outer object before its members; members by key ("a" < "b").
      {R"({"type":"tool_use","name":"shell","input":{"command":"outer"},
           "b":[{"type":"tool_use","name":"edit","input":{"target_file":"second"}}],
           "a":{"type":"tool_use","name":"run_command","input":{"command":"first"}}})",
       {{"outer", ToolAction::Command}, {"first", ToolAction::Command}, {"second", ToolAction::FileEdit}}},
      {R"([{"type":"tool_use","name":"str_replace","input":{"file_path":"x"}},"tool_use",3])",
       {{"x", ToolAction::FileEdit}}},
  };
  for (const ToolCase& c : cases) {
    std::vector<ObservedTool> found;
    walk(parse(c.json), found);
    EXPECT_EQ(found, c.expected) << c.json;
  }
}

// One JSON value and the output expected from it. The two flags in each expected entry are
// snapshot, then done.
struct OutputCase {
  const char* json;
  std::vector<ObservedOutput> expected;
};

TEST(WalkOutput, ReadsEachAgentsToolOutputShape) {
  // A delta carries only new text, so snapshot is false; the other shapes carry the full text so
  // far. Done follows the status where there is one: "failed" and "error" count as done just as
  // "completed" does, while "in_progress", "running" or no status do not. Lists of content are
  // joined with a line break and parts without text are skipped, so "a", an image and "b" give
  // "a\nb". No text or no usable id means no entry at all.
  const OutputCase cases[] = {
      {R"({"type":"exec_command_output_delta","call_id":"c","chunk":"par"})", {{"c", "par", false, false}}},
      {R"({"type":"exec_command_end","call_id":"c","stdout":"all"})", {{"c", "all", true, true}}},
      {R"({"type":"command_execution","id":"i","aggregated_output":"out","status":"in_progress"})",
       {{"i", "out", true, false}}},
      {R"({"type":"command_execution","id":"i","aggregated_output":"out","status":"failed"})",
       {{"i", "out", true, true}}},
      {R"({"type":"command_execution","id":"i","aggregated_output":"","status":"completed"})", {}},
      {R"({"type":"tool_result","tool_use_id":"u","content":[{"text":"a"},{"type":"image"},{"text":"b"}]})",
       {{"u", "a\nb", true, true}}},
      {R"({"type":"tool_result","tool_use_id":"u","content":"plain"})", {{"u", "plain", true, true}}},
      {R"({"type":"tool_result","tool_use_id":"u","content":7})", {}},
      {R"({"type":"tool.execution_complete","data":{"toolCallId":"k","result":{"content":"ok\n\n<shellId:3>"}}})",
       {{"k", "ok", true, true}}},
      {R"({"type":"tool.execution_complete","toolCallId":"k"})", {}},
      {R"({"type":"tool_use","part":{"callID":"p","id":"q","state":{"output":"o","status":"completed"}}})",
       {{"p", "o", true, true}}},
      {R"({"type":"tool_use","part":{"id":"q","state":{"error":"bad","status":"error"}}})", {{"q", "bad", true, true}}},
      {R"({"type":"tool_use","part":{"id":"q","state":{"output":"o","status":"running"}}})", {{"q", "o", true, false}}},
      // A callID that is not a string leaves no id, whatever `id` says.
      {R"({"type":"tool_use","part":{"callID":5,"id":"q","state":{"output":"o"}}})", {}},
      {R"({"type":"tool_use","part":{"id":"q"}})", {}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"z","status":"completed",
           "content":[{"content":{"text":"x"}},{"content":{}},{"content":{"text":"y"}}]})",
       {{"z", "x\ny", true, true}}},
      {R"({"type":7,"sessionUpdate":"tool_call_update","toolCallId":"z","content":[{"content":{"text":"x"}}]})",
       {{"z", "x", true, false}}},
      {R"({"type":"other","sessionUpdate":"tool_call_update","toolCallId":"z","content":"x"})", {}},
  };
  for (const OutputCase& c : cases) {
    std::vector<ObservedOutput> found;
    walk_output(parse(c.json), found);
    EXPECT_EQ(found, c.expected) << c.json;
  }
}

// One message can hold both a call and its output. The two walks look at different members of the
// same object, so neither result may suppress the other.
TEST(WalkOutput, ToolUseWithBashAndOutputShapeYieldsBoth) {
  auto value = parse(
      R"({"type":"tool_use","name":"bash","input":{"command":"make"},
          "part":{"id":"p","state":{"output":"built","status":"completed"}}})");
  std::vector<ObservedTool> tools;
  std::vector<ObservedOutput> outputs;
  walk(value, tools);
  walk_output(value, outputs);
  EXPECT_EQ(tools, (std::vector<ObservedTool>{{"make", ToolAction::Command}}));
  EXPECT_EQ(outputs, (std::vector<ObservedOutput>{{"p", "built", true, true}}));
}

TEST(OutputOf, CutsLongTextOnACharacterBoundary) {
  nlohmann::json id = "c";
  std::string ascii(20001, 'a');
  // The limit is 20000 bytes, and one byte more is enough to be cut. The result is dereferenced
  // directly, so it must hold a value here.
  EXPECT_EQ(output_of(&id, ascii, true, true)->text.size(), 20000u);
  // A three-byte character across offset 20000 goes whole.
  std::string split = std::string(19999, 'a') + "\xE2\x82\xAC" + "z";
  EXPECT_EQ(output_of(&id, split, true, true)->text, std::string(19999, 'a'));
  // Starting exactly at offset 20000, it is the first byte dropped.
  std::string at_boundary = std::string(20000, 'a') + "\xE2\x82\xAC";
  EXPECT_EQ(output_of(&id, at_boundary, true, true)->text, std::string(20000, 'a'));
  nlohmann::json number = 3;
  // Without a string id the output can't be tied to a call, so a number and a null pointer both
  // give nothing. Empty text gives nothing even with a good id.
  EXPECT_FALSE(output_of(&number, "x", true, true));
  EXPECT_FALSE(output_of(nullptr, "x", true, true));
  EXPECT_FALSE(output_of(&id, "", true, true));
}

TEST(StripShellTrailer, DropsOnlyAWholeTrailingMarker) {
  // Line breaks before the marker and blanks after it go with it, but a space before it stays, as
  // the last row shows. That row also shows that only the final marker is removed. A marker that
  // is unclosed or broken by a line break is ordinary text, and without a marker even trailing
  // blanks are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"word\n\n<shellId:42>", "word"},
      {"word\r\n<shellId:42>  \n", "word"},
      {"<shellId:42>", ""},
      {"word\n<shellId:4\n2>", "word\n<shellId:4\n2>"},
      {"word <shellId:4", "word <shellId:4"},
      {"plain text \n", "plain text \n"},
      {"a<shellId:1> tail <shellId:2>", "a<shellId:1> tail "},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_shell_trailer(input), expected) << input;
}

TEST(SummarizeToolInput, OneLineOfTheNamedValueOrTheCompactJson) {
  // The first usable named value is the summary: a numeric command is passed over for path, and
  // url is found beside an unrelated "kind". With no such value the whole input is written as
  // compact JSON with sorted keys, which is why a bare string keeps its quotes. Runs of whitespace
  // shrink to one space in both cases.
  const std::pair<const char*, std::string> cases[] = {
      {"null", ""},
      {R"({"command":3,"path":"src/main.rs"})", "src/main.rs"},
      {R"({"kind":"k","url":"https://x"})", "https://x"},
      {R"("two   words")", "\"two words\""},
      {R"({"command":"ls\n  -la\t."})", "ls -la ."},
      {R"({"b":"x  y","a":1})", R"({"a":1,"b":"x y"})"},
      {R"([1, 2])", "[1,2]"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(summarize_tool_input(parse(input)), expected) << input;
  }
  nlohmann::json long_command = {{"command", std::string(200, 'x')}};
  // The limit of 160 characters includes the ellipsis, so 200 become 159 plus the ellipsis.
  // Exactly 160 stay whole.
  EXPECT_EQ(summarize_tool_input(long_command), std::string(159, 'x') + "\xE2\x80\xA6");
  nlohmann::json exactly = {{"command", std::string(160, 'x')}};
  EXPECT_EQ(summarize_tool_input(exactly), std::string(160, 'x'));
  // Characters, not bytes.
  std::string wide;
  // 170 characters of two bytes each are 340 bytes. Counting bytes would keep about half of the
  // 159 characters expected here.
  for (int i = 0; i < 170; ++i) wide += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 159; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(summarize_tool_input(nlohmann::json{{"path", wide}}), kept + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace corvandel::machine
