// The chat argument lists per agent, the agent ids, PATH lookup, and the
// questions agents ask on their output with the replies that answer them.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/chat/chat.h"
#include "core/agents/chat/questions.h"
#include "tests/support/test_support.h"

namespace corvandel::chat {
namespace {

using Args = std::vector<std::string>;

// Builds a request with fixed parts: the prompt is "hi", the run id "r1" and the chat id "c1". An
// argument left out stays nullopt, which is a different input from the empty string that some
// cases pass.
TurnArgs turn(std::string agent, std::optional<std::string> mode = std::nullopt,
              std::optional<std::string> model = std::nullopt, std::optional<std::string> resume = std::nullopt) {
  return TurnArgs{std::move(agent), "hi", std::move(mode), std::move(model), std::move(resume), "r1", "c1"};
}

// Passed to chat_args as the callback that supplies the `--mcp-config` value. It puts both ids
// into its text, so "cfg:r1:c1" in an argument list proves that run id and chat id were handed
// over in that order; a missing chat id would show as "-".
std::string broker(const std::string& run_id, const std::optional<std::string>& chat_id) {
  return "cfg:" + run_id + ":" + chat_id.value_or("-");
}

// Modes are matched by exact spelling: "Plan" gives claude the same list as no mode at all. An
// empty model or resume id counts as absent, so the "full" case with two empty strings has neither
// `--model` nor `--resume`.
TEST(ChatArgs, EachAgentAndModeGivesItsList) {
  struct Case {
    TurnArgs turn;
    Args args;
  };
  // A prompt that looks like an option must still reach the CLI as text. "-x" therefore has to
  // come after "--"; without that separator opencode could read it as a flag.
  TurnArgs dash_prompt = turn("opencode", "plan", "m1", "s1");
  dash_prompt.prompt = "-x";
  // Whole lists are compared, so the order of arguments counts as well as their presence. Copilot
  // in "ask" mode is the odd one: its list is just `--acp` and the model, with neither the prompt
  // nor the resume id "s" on the command line, while its other modes carry both there.
  const std::vector<Case> cases = {
      {turn("claude", "plan"), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan", "--", "hi"}},
      {turn("claude"), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools", "Edit,Write,MultiEdit,NotebookEdit", "--", "hi"}},
      {turn("claude", "Plan"), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools", "Edit,Write,MultiEdit,NotebookEdit", "--", "hi"}},
      {turn("claude", "full", "", ""), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions", "--", "hi"}},
      {turn("claude", "ask", "opus", "s9"), {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "default", "--permission-prompt-tool", "mcp__corvandel__permission_prompt", "--mcp-config", "cfg:r1:c1", "--model", "opus", "--resume", "s9", "--", "hi"}},
      {dash_prompt, {"run", "--format", "json", "--agent", "plan", "-m", "m1", "-s", "s1", "--", "-x"}},
      {turn("kilo", "full", "m"), {"run", "--format", "json", "-m", "m", "--", "hi"}},
      {turn("opencode", "ask"), {"run", "--format", "json", "--", "hi"}},
      {turn("agy", "plan", "g", "c"), {"-p", "hi", "--output-format", "json", "--mode", "plan", "--model", "g", "--conversation", "c"}},
      {turn("agy", "full"), {"-p", "hi", "--output-format", "json", "--dangerously-skip-permissions"}},
      {turn("agy"), {"-p", "hi", "--output-format", "json", "--mode", "accept-edits"}},
      {turn("copilot", "ask", "m", "s"), {"--acp", "--model", "m"}},
      {turn("copilot", "full", std::nullopt, "s"), {"--prompt=hi", "--output-format", "json", "--allow-all-tools", "--allow-all-paths", "--resume=s"}},
      {turn("copilot", "plan"), {"--prompt=hi", "--output-format", "json", "--mode", "plan"}},
      {turn("copilot"), {"--prompt=hi", "--output-format", "json", "--allow-all-tools"}},
  };
  for (const Case& c : cases) {
    auto args = chat_args(c.turn, broker);
    // Stops the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(args) << c.turn.agent << ": " << args.error();
    EXPECT_EQ(*args, c.args) << c.turn.agent << " " << c.turn.mode.value_or("-");
  }
}

// Agent ids are case-sensitive: "Claude" falls through to the same sentence as any unsupported id,
// with the id repeated as it was given. Agy is refused for the "ask" mode alone; the list test
// above accepts it in other modes.
TEST(ChatArgs, RefusalsAreOneSentence) {
  const std::vector<std::pair<TurnArgs, std::string>> cases = {
      {turn("agy", "ask"), "Antigravity's CLI does not expose an Ask me permission channel yet. Choose another agent for Ask me, or explicitly select a different mode."},
      {turn("freebuff"), "Freebuff has no non-interactive mode yet, so it cannot run chats."},
      {turn("pi"), "pi does not support chat yet"},
      {turn("kimi"), "kimi does not support chat yet"},
      {turn("Claude"), "Claude does not support chat yet"},
  };
  for (const auto& [request, sentence] : cases) EXPECT_EQ(chat_args(request, broker).error(), sentence);
}

// An ACP id such as "acp:kimi", a capitalised "Codex" and the empty string all give nullopt, so a
// caller has to check the result before using it as an enum value.
TEST(ChatArgs, OnlyTheSixChatAgentsHaveAnAgentName) {
  EXPECT_EQ(agent_name("claude"), model::AgentName::Claude);
  EXPECT_EQ(agent_name("kilo"), model::AgentName::Kilo);
  for (const char* other : {"pi", "kimi", "hermes", "freebuff", "acp:kimi", "Codex", ""}) {
    EXPECT_EQ(agent_name(other), std::nullopt) << other;
  }
}

// The lookup asks for a non-folder entry of that name and ignores permissions. With PATH set to b
// then a, b/claude is skipped as a folder and a/claude is returned although its mode is 0644.
// util::which is stricter and passes over files that cannot be executed.
TEST(ChatArgs, OnPathTakesTheFirstFolderEvenWithoutTheExecuteBit) {
  corvandel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b/claude");  // a folder is no match
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is changed.
  std::ofstream(dir / "a/claude") << "x";
  ::chmod((dir / "a/claude").c_str(), 0644);
  corvandel::testing::ScopedEnv path("PATH", (dir / "b").string() + ":" + (dir / "a").string());
  EXPECT_EQ(on_path("claude"), dir / "a/claude");
  EXPECT_EQ(on_path("opencode"), std::nullopt);
}

TEST(Questions, TheThreeFormsAreRecognisedAndOthersAreNot) {
  using questions::CliQuestion;
  struct Case {
    std::string line;
    std::optional<CliQuestion> question;
  };
  const std::vector<Case> cases = {
      {R"({"type":"question","id":"q1","prompt":"Go?"})", CliQuestion{"q1", R"("q1")", std::nullopt}},
      {R"({"type":"cli_question","id":"q2","question":"Go?"})", CliQuestion{"q2", R"("q2")", std::nullopt}},
      {R"({"type":"question","id":"q3","prompt":"","question":"Go?"})", std::nullopt},
      {R"({"type":"question","id":"","prompt":"Go?"})", std::nullopt},
      {R"({"method":"requestUserInput","id":"r1","params":{"questions":[{"id":"a","question":"Q"},{"id":"b","question":"R"}]}})",
       CliQuestion{"r1", R"("r1")", "a"}},
      {R"({"method":"item/tool/requestUserInput","id":7,"params":{"questions":[{"id":"a","prompt":"Q"}]}})",
       CliQuestion{"7", "7", "a"}},
      {R"({"method":"item/requestUserInput","params":{"questions":[{"id":"a","prompt":"Q"}]}})",
       CliQuestion{"a", R"("a")", "a"}},
      {R"({"method":"requestUserInput","id":1,"params":{"questions":[]}})", std::nullopt},
      {R"({"method":"equestUserInput","id":1,"params":{"questions":[{"id":"a","prompt":"Q"}]}})", std::nullopt},
      {R"({"item":{"type":"request_user_input","id":"i1","prompt":"Q"}})", CliQuestion{"i1", R"("i1")", std::nullopt}},
      {R"({"id":"top","item":{"type":"user_input","question":"Q"}})", CliQuestion{"top", R"("top")", std::nullopt}},
      {R"({"type":"question","id":"q\u0031","prompt":"Go?"})", CliQuestion{"q1", R"("q1")", std::nullopt}},
      {"not json at all", std::nullopt},
      {R"({"type":"text","text":"a question?"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(questions::parse(c.line), c.question) << c.line;
}

// The parsed question decides the reply's shape. Without a question id the answer sits beside the
// id; with one it is nested under that question's id inside "result".
TEST(Questions, RepliesNameTheRequestExactlyAsItCame) {
  auto plain = questions::parse(R"({"type":"question","id":"q1","prompt":"Go?"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(questions::reply_line(*plain, "yes"), R"({"answer":"yes","id":"q1"})");
  auto numeric = questions::parse(R"({"method":"x/requestUserInput","id":42,"params":{"questions":[{"id":"pick","question":"Q"}]}})");
  ASSERT_TRUE(numeric);
  // The id goes back as the number 42, not as "42", so that the agent can match the reply to its
  // request. Quotes in the answer are escaped, which keeps the reply a single valid JSON value.
  EXPECT_EQ(questions::reply_line(*numeric, "a \"b\""), R"({"id":42,"result":{"answers":{"pick":{"answers":["a \"b\""]}}}})");
  EXPECT_EQ(questions::pending_id("run", *numeric), "run:42:0");
}

}  // namespace
}  // namespace corvandel::chat
