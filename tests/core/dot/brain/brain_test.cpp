#include "core/dot/brain/brain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/dot/brain/cache.h"
#include "core/dot/memory/memory.h"
#include "tests/core/dot/brain/brain_fixture.h"

namespace corvandel::dot::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvandel::model::AgentName;
using corvandel::testing::kUnhurried;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kProbe = 30s;
const std::string kSent = "You have no tools here; answer from the text below only.\n\nplan this";

TEST(Invocation, EachToolGetsItsArgumentsAndThePromptWhereItReadsIt) {
  struct Case {
    AgentName agent;
    Invocation expected;
  };
  const Case cases[] = {
      {AgentName::Claude, {{"-p", "--output-format", "json", "--permission-mode", "dontAsk", "--model", "M"}, "P"}},
      {AgentName::Codex,
       {{"--ask-for-approval", "never", "exec", "--skip-git-repo-check", "--json", "--sandbox", "read-only", "--model",
         "M", "-"},
        "P"}},
      {AgentName::OpenCode, {{"run", "--format", "json", "--model", "M", "P"}, std::nullopt}},
      {AgentName::Copilot, {{"--output-format", "json", "-p", "--model", "M", "P"}, std::nullopt}},
      {AgentName::Kilo, {{"run", "--auto", "--format", "json", "--model", "M"}, "P"}},
      {AgentName::Goose, {{"--model", "M", "P"}, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(invocation(c.agent, "M", "P"), c.expected) << corvandel::model::id(c.agent);
}

TEST(Label, NamesTheAgentTheModelAndWhoPays) {
  EXPECT_EQ((Brain{AgentName::OpenCode, "/x", "opencode/big-pickle", true}).label(),
            "opencode (opencode/big-pickle, free)");
  EXPECT_EQ((Brain{AgentName::Claude, "/x", "claude-haiku-5-5", false}).label(),
            "claude (claude-haiku-5-5, your subscription)");
}

struct Choice : ::testing::Test {
  testing::BrainMachine machine;

  Result<Brain> choose(std::optional<AgentName> pinned = std::nullopt,
                       const std::optional<std::string>& reference = std::nullopt,
                       const std::vector<AgentName>& limited = {}) {
    return choose_with(pinned, reference, kProbe, limited);
  }
  std::string failure(std::optional<AgentName> pinned, const std::vector<AgentName>& limited = {}) {
    auto chosen = choose(pinned, std::nullopt, limited);
    return chosen ? "chose " + chosen->label() : chosen.error().message();
  }
};

TEST_F(Choice, MessagesWhenNoBrainFits) {
  EXPECT_EQ(failure(std::nullopt), "no brain found: install OpenCode, Kilo CLI, Claude Code, Codex or Copilot CLI, then retry");
  EXPECT_EQ(failure(AgentName::Goose), "goose cannot be dot's brain; choose one of opencode, kilo, claude, codex, copilot");
  EXPECT_EQ(failure(AgentName::Claude), "claude is not installed");
  EXPECT_EQ(failure(AgentName::Kilo), "kilo is not installed or lists no free model today");

  machine.install(AgentName::Claude);
  machine.install(AgentName::Codex);
  EXPECT_EQ(failure(std::nullopt, {AgentName::Codex, AgentName::Claude}),
            "no brain is free right now: codex, claude hit a usage limit; dot asks again within ten minutes");
  // A pinned brain is tried even when it is limited.
  EXPECT_EQ(failure(AgentName::Claude, {AgentName::Claude}), "chose claude (claude-haiku-5-5, your subscription)");
}

TEST_F(Choice, CandidatesInOrderSkippingLimitedAndFreeListsWithoutAFreeModel) {
  machine.install(AgentName::Claude);
  machine.install(AgentName::Codex);
  auto chosen = choose(std::nullopt, std::nullopt, {AgentName::Claude});
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->label(), "codex (gpt-6-luna, your subscription)");
  EXPECT_EQ(chosen->executable, machine.bin() / "codex");

  machine.install(AgentName::OpenCode);
  machine.beside(AgentName::OpenCode, "models", "openrouter/nvidia/nemotron-nano:free\nopencode/paid-one\n");
  EXPECT_EQ(choose()->label(), "claude (claude-haiku-5-5, your subscription)");

  machine.install(AgentName::Kilo);
  machine.beside(AgentName::Kilo, "models", "kilo/qwen3:free\nkilo/auto:free\n");
  EXPECT_EQ(choose()->label(), "kilo (kilo/auto:free, free)");
}

TEST_F(Choice, ARequestedModelPutsItsToolFirstOrGoesToTheFirstBrain) {
  machine.install(AgentName::OpenCode);
  machine.beside(AgentName::OpenCode, "models", "opencode/grok-code:free\n");
  machine.install(AgentName::Claude);
  EXPECT_EQ(choose(std::nullopt, "claude/sonnet")->label(), "claude (sonnet, your subscription)");
  EXPECT_EQ(choose(std::nullopt, "opencode/m")->label(), "opencode (opencode/m, free)");
  EXPECT_EQ(choose(std::nullopt, "openrouter/x")->label(), "opencode (openrouter/x, free)");
  EXPECT_EQ(choose(std::nullopt, "codex/gpt")->label(), "opencode (opencode/grok-code:free, free)");
}

struct Call : ::testing::Test {
  testing::BrainMachine machine;
  fs::path project = machine.root() / "project";

  Brain installed(AgentName agent, const std::string& out) {
    fs::path path = machine.install(agent);
    machine.beside(agent, "out", out);
    return Brain{agent, path, "M", agent == AgentName::OpenCode || agent == AgentName::Kilo};
  }
  // What is left of the call's private folders.
  std::vector<fs::path> brain_folders() const {
    std::vector<fs::path> left;
    const fs::path root = machine.corvandel_home() / "brain-cwd";
    if (!fs::exists(root)) return left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path());
    return left;
  }
};

TEST_F(Call, EveryToolIsAskedInItsPrivateFolderAndAnswersThroughItsFinalText) {
  for (AgentName agent : kBrainAgents) {
    SCOPED_TRACE(corvandel::model::id(agent));
    Brain brain = installed(agent, testing::answer_of(agent, "the answer"));
    Ran ran = brain.call(project, "plan this", kUnhurried);
    ASSERT_TRUE(ran.answer) << ran.answer.error().full_message();
    EXPECT_EQ(*ran.answer, "the answer");
    EXPECT_EQ(ran.outcome, "done");
    EXPECT_THAT(testing::answer_of(agent, "the answer"), ::testing::StartsWith(ran.raw));

    Invocation asked = invocation(agent, "M", kSent);
    EXPECT_EQ(machine.argv(agent), asked.args);
    EXPECT_EQ(machine.recorded(agent, "stdin"), asked.input.value_or(""));
    std::string cwd = machine.recorded(agent, "cwd");
    const fs::path folder = cwd.substr(0, cwd.find('\n'));
    EXPECT_EQ(folder.parent_path(), machine.corvandel_home() / "brain-cwd");
  }
  EXPECT_TRUE(brain_folders().empty());
}

TEST_F(Call, TheToolGetsTheDotMarkerButNoTokensOrProgramKeys) {
  ScopedEnv mcp("CORVANDEL_MCP_TOKEN", "mcp-token-value-1234");
  ScopedEnv gh("GH_TOKEN", "ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  ScopedEnv key("CORVANDEL_RELAY_SECRET", "relay-secret-value");
  ScopedEnv plain("CORVANDEL_BRAIN_TEST_PLAIN", "kept");
  Brain brain = installed(AgentName::Claude, testing::answer_of(AgentName::Claude, "ok"));
  ASSERT_TRUE(brain.call(std::nullopt, "plan this", kUnhurried).answer);
  const std::string env = machine.recorded(AgentName::Claude, "env");
  EXPECT_THAT(env, HasSubstr("CORVANDEL_DOT=1\n"));
  EXPECT_THAT(env, HasSubstr("CORVANDEL_BRAIN_TEST_PLAIN=kept\n"));
  EXPECT_THAT(env, Not(HasSubstr("CORVANDEL_MCP_TOKEN")));
  EXPECT_THAT(env, Not(HasSubstr("GH_TOKEN")));
  EXPECT_THAT(env, Not(HasSubstr("CORVANDEL_RELAY_SECRET")));
}

TEST_F(Call, FailuresAreToldWithTheirOutcome) {
  Brain claude = installed(AgentName::Claude, R"({"type":"result","is_error":true,"result":"Prompt is too long"})");
  Ran reported = claude.call(std::nullopt, "plan this", kUnhurried);
  ASSERT_FALSE(reported.answer);
  EXPECT_EQ(reported.answer.error().message(), "brain claude failed: Prompt is too long");
  EXPECT_EQ(reported.outcome, "failed");

  Brain codex = installed(AgentName::Codex, "{\"type\":\"turn.completed\"}\n");
  Ran silent = codex.call(std::nullopt, "plan this", kUnhurried);
  ASSERT_FALSE(silent.answer);
  EXPECT_EQ(silent.answer.error().message(), "brain codex returned no text");
  EXPECT_EQ(silent.outcome, "failed");

  machine.beside(AgentName::Codex, "err", "panic: broken\n");
  machine.beside(AgentName::Codex, "code", "2");
  Ran broken = codex.call(std::nullopt, "plan this", kUnhurried);
  ASSERT_FALSE(broken.answer);
  EXPECT_EQ(broken.answer.error().message(), "brain codex failed: panic: broken");
  EXPECT_EQ(broken.answer.error().find<Limited>(), nullptr);

  Brain missing{AgentName::Copilot, machine.bin() / "no-such-tool", "M", false};
  Ran unstarted = missing.call(std::nullopt, "plan this", kUnhurried);
  ASSERT_FALSE(unstarted.answer);
  EXPECT_THAT(unstarted.answer.error().message(), HasSubstr("could not start brain "));
  EXPECT_EQ(unstarted.raw, "");
  EXPECT_TRUE(brain_folders().empty());
}

TEST_F(Call, MemoryThatCannotBeLockedStopsTheCallBeforeTheToolRuns) {
  Brain claude = installed(AgentName::Claude, testing::answer_of(AgentName::Claude, "ok"));
  write_file(project / ".corvandel", "a file where the memory folder belongs");
  Ran ran = claude.call(project, "plan this", kUnhurried);
  ASSERT_FALSE(ran.answer);
  EXPECT_EQ(ran.outcome, "failed");
  EXPECT_FALSE(fs::exists(machine.bin() / "claude.argv"));
  EXPECT_TRUE(brain_folders().empty());
}

TEST_F(Call, OutputPastTheCapFailsWithoutRawText) {
  Brain claude = installed(AgentName::Claude, std::string(3 * 1024 * 1024, 'x'));
  Ran ran = claude.call(std::nullopt, "plan this", kUnhurried);
  ASSERT_FALSE(ran.answer);
  EXPECT_EQ(ran.answer.error().message(), "Command output exceeded 2048 KiB; narrow the request");
  EXPECT_EQ(ran.outcome, "failed");
  EXPECT_EQ(ran.raw, "");
}

TEST_F(Call, AUsageLimitIsALimitedErrorCallersFindThroughContext) {
  Brain claude = installed(AgentName::Claude, "");
  machine.beside(AgentName::Claude, "err", "Claude AI usage limit reached\n");
  machine.beside(AgentName::Claude, "code", "1");
  Ran ran = claude.call(std::nullopt, "plan this", kUnhurried);
  EXPECT_EQ(ran.outcome, "limit");
  ASSERT_FALSE(ran.answer);
  Error wrapped = std::move(ran.answer).error().context("planning the task");
  const Limited* limited = wrapped.find<Limited>();
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->message, "brain claude failed: Claude hit its usage limit");
}

TEST_F(Call, ATimedOutBrainLeavesNoFolder) {
  Brain claude = installed(AgentName::Claude, "");
  write_file(machine.bin() / "claude.noread", "");
  machine.beside(AgentName::Claude, "sleep", "600");
  Ran ran = claude.call(std::nullopt, "plan this", 1s);
  EXPECT_EQ(ran.outcome, "timeout");
  ASSERT_FALSE(ran.answer);
  EXPECT_EQ(ran.answer.error().message(), "brain claude timed out after 1s");
  EXPECT_TRUE(brain_folders().empty());
}

TEST_F(Call, AToolThatNeverReadsItsInputCannotStallTheCall) {
  // More output than a pipe holds, before exiting, and a prompt larger than
  // the input pipe: a writer on the caller's thread would wait forever.
  const std::string padding(256 * 1024, 'x');
  Brain claude = installed(AgentName::Claude, R"({"result":"answered","pad":")" + padding + "\"}\n");
  write_file(machine.bin() / "claude.noread", "");
  Ran ran = claude.call(std::nullopt, std::string(1024 * 1024, 'p'), kUnhurried);
  ASSERT_TRUE(ran.answer) << ran.answer.error().full_message();
  EXPECT_EQ(*ran.answer, "answered");
}

TEST_F(Call, MemoryTheToolChangedIsRestoredAndTold) {
  const fs::path memory_file = memory::project_file(project).path;
  const fs::path newest_backup = memory_file.string() + ".bak.1";
  ASSERT_TRUE(memory::apply(memory::project_file(project), 50, {{"tests", "make check"}}));
  const std::string before = read_file(memory_file);
  Brain kilo = installed(AgentName::Kilo, testing::answer_of(AgentName::Kilo, "ok"));
  // The file and its newest backup changed alike, as a memory write would.
  write_file(machine.bin() / "kilo.touch", memory_file.string() + "\n" + newest_backup.string() + "\n");

  ::testing::internal::CaptureStderr();
  Ran ran = kilo.call(project, "plan this", kUnhurried);
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.answer);
  EXPECT_EQ(read_file(memory_file), before);
  EXPECT_EQ(read_file(newest_backup), before);
  EXPECT_THAT(told, HasSubstr("corvandel: the brain touched memory; restored\n"));

  // Without a project only the user memory is guarded.
  write_file(machine.bin() / "kilo.remove", memory::user_path().string());
  write_file(memory::user_path(), "- name: Ada\n");
  fs::remove(machine.bin() / "kilo.touch");
  ASSERT_TRUE(kilo.call(std::nullopt, "plan this", kUnhurried).answer);
  EXPECT_EQ(read_file(memory::user_path()), "- name: Ada\n");
}

TEST_F(Call, AskTurnRecordsTheCallWithItsUsage) {
  Brain claude = installed(
      AgentName::Claude,
      R"({"type":"result","is_error":false,"result":"plan","usage":{"input_tokens":12,"output_tokens":5},"total_cost_usd":0.25})");
  AskedTurn asked = claude.ask_turn(project, "plan this", kUnhurried, "plan", routing::TaskKind::Docs);
  ASSERT_TRUE(asked.answer);
  EXPECT_EQ(*asked.answer, "plan");
  EXPECT_EQ(asked.turn.role, "plan");
  EXPECT_EQ(asked.turn.engine, AgentName::Claude);
  EXPECT_EQ(asked.turn.tier, routing::Tier::Cheap);
  EXPECT_EQ(asked.turn.model, "M");
  EXPECT_EQ(asked.turn.tier_reason, "brain");
  EXPECT_EQ(asked.turn.outcome, "done");
  EXPECT_EQ(asked.turn.input_tokens, 12);
  EXPECT_EQ(asked.turn.output_tokens, 5);
}

TEST_F(Call, ALimitedBrainHandsTheTaskToTheNextInstalledOne) {
  machine.install(AgentName::OpenCode);
  machine.beside(AgentName::OpenCode, "models", "opencode/grok-code:free\n");
  machine.beside(AgentName::OpenCode, "err", "Error: Rate limit exceeded\n");
  machine.beside(AgentName::OpenCode, "code", "1");
  machine.install(AgentName::Kilo, testing::answer_of(AgentName::Kilo, "from kilo"));
  machine.beside(AgentName::Kilo, "models", "kilo/auto:free\n");

  cache::Choices choices;
  auto first = choices.choose_cached(std::nullopt, std::nullopt, kProbe);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->agent, AgentName::OpenCode);
  auto answered = with_fallback<std::string>(choices, *first, std::nullopt, kProbe, [](const Brain& brain) {
    return brain.call(std::nullopt, "plan this", kUnhurried).answer;
  });
  ASSERT_TRUE(answered) << answered.error().full_message();
  EXPECT_EQ(answered->value, "from kilo");
  EXPECT_EQ(answered->brain.agent, AgentName::Kilo);
  EXPECT_EQ(choices.limited(), std::vector<AgentName>{AgentName::OpenCode});
  EXPECT_EQ(choices.choose_cached(std::nullopt, std::nullopt, kProbe)->agent, AgentName::Kilo);
}

}  // namespace
}  // namespace corvandel::dot::brain
