/*
 * Checks how a terminal launch is put together, without starting a program in a terminal. The
 * first tests take the parts alone: the JSON form of a target, the terminal size, and a command's
 * arguments, environment and default shell. The later ones build whole launches from a fixture
 * holding a fake codex and a private home, then compare the arguments, the resumed flag, the
 * provider data and any prompt left to paste. Environment variables and the memory recall hooks
 * belong to the whole process, so scoped objects and the fixture's destructor put them back
 * between tests.
 */
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/commands.h"
#include "core/base/util/json.h"
#include "core/terminal/terminal/launch.h"
#include "core/terminal/terminal/launch_parts.h"
#include "tests/support/agent_tool_fixtures.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::terminal {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::ScopedEnv;

// Turns a missing variable into a visible marker, so the tables below can hold plain strings. A
// variable set to nothing still comes back as an empty string and stays distinct from a missing
// one.
std::string env_of(const PtyCommand& command, const std::string& name) {
  const std::string* value = command.env(name);
  return value ? *value : "(unset)";
}

TEST(TerminalTargetJson, ReadsOnlyTheTwoExactForms) {
  struct Case {
    const char* text;
    std::optional<TerminalTarget> target;
  };
  // Key order is free, but the set of keys is not: a shell with an agent, an agent target without
  // one, or one extra key is refused. Names match by case, so "Shell" fails.
  const Case cases[] = {
      {R"({"kind":"agent","agent":"codex"})", TerminalTarget::agent(AgentName::Codex)},
      {R"({"agent":"kimi","kind":"agent"})", TerminalTarget::agent(AgentName::Kimi)},
      {R"({"kind":"shell"})", TerminalTarget::shell()},
      {R"({"kind":"shell","agent":"claude"})", std::nullopt},
      {R"({"kind":"agent"})", std::nullopt},
      {R"({"kind":"agent","agent":"claudia"})", std::nullopt},
      {R"({"kind":"agent","agent":"codex","extra":1})", std::nullopt},
      {R"({"kind":"Shell"})", std::nullopt},
      {R"({"agent":"codex"})", std::nullopt},
      {R"("shell")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each text in the table must be valid JSON.
    // The refusals therefore come from read_terminal_target and not from the parser.
    auto read = read_terminal_target(*util::parse_strict(c.text));
    ASSERT_EQ(read.has_value(), c.target.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.target) << c.text;
    }
  }
  // The comparison is on exact text, so it also fixes the order in which the keys are written:
  // kind first, then agent.
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(TerminalTarget::agent(AgentName::Codex))),
            R"({"kind":"agent","agent":"codex"})");
  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(TerminalTarget::shell())), R"({"kind":"shell"})");
}

TEST(TerminalSize, RaisesZeroToOne) {
  EXPECT_EQ(terminal_size(0, 0), (PtySize{1, 1, 0, 0}));
  // The arguments are columns then rows, while PtySize lists rows first: 120 by 40 becomes {40,
  // 120}.
  EXPECT_EQ(terminal_size(120, 40), (PtySize{40, 120, 0, 0}));
}

TEST(PtyCommandEnvironment, StartsFromThisProcessAndTellsExplicitEntries) {
  ScopedEnv inherited("CORVANDEL_TEST_INHERITED", "base");
  auto command = PtyCommand::program("prog", {"a", "b"});
  EXPECT_EQ(command.argv(), (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_FALSE(command.is_default_program());
  ASSERT_TRUE(command.environment().count("CORVANDEL_TEST_INHERITED"));
  // An entry that merely came from this process is not explicit. Setting it by name below flips
  // the flag, even though the name was already there.
  EXPECT_FALSE(command.environment().at("CORVANDEL_TEST_INHERITED").explicit_set);

  command.set_env("CORVANDEL_TEST_INHERITED", "mine");
  command.set_env("CORVANDEL_TEST_NEW", "");
  EXPECT_TRUE(command.environment().at("CORVANDEL_TEST_INHERITED").explicit_set);
  command.remove_env("CORVANDEL_TEST_NEW");
  // Removal also drops an entry that was set explicitly. The null pointer tells this apart from
  // the empty value it held a moment ago.
  EXPECT_EQ(command.env("CORVANDEL_TEST_NEW"), nullptr);
  auto block = command.environment_block();
  EXPECT_NE(std::find(block.begin(), block.end(), "CORVANDEL_TEST_INHERITED=mine"), block.end());
  EXPECT_TRUE(std::is_sorted(block.begin(), block.end()));
}

TEST(PtyCommandDefaultProgram, RunsTheUsersShellAsALoginShell) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_script(dir / "myshell", "exit 0");
  // Mode 0644 has no execute bit, so the file exists but cannot be run as a shell.
  corvandel::testing::write_file(dir / "not-executable", "", 0644);

  ScopedEnv shell("SHELL", (dir / "myshell").string());
  auto command = PtyCommand::default_program();
  EXPECT_TRUE(command.is_default_program());
  // The shell is not stored as an argument. default_shell() works it out when asked, which is why
  // changing SHELL later in this test changes the answer.
  EXPECT_TRUE(command.argv().empty());
  EXPECT_EQ(command.default_shell(), dir / "myshell");
  // A leading dash in argument zero is the Unix convention that tells a shell to act as a login
  // shell. Only the file name follows it, not the folder.
  EXPECT_EQ(login_shell_argv0(command.default_shell()), "-myshell");

  // The command's own environment decides, not this process's.
  command.set_env("SHELL", (dir / "not-executable").string());
  // Which shell this is depends on the machine, so the test checks its properties instead of a
  // fixed path. An unset SHELL must lead to the same one.
  fs::path fallback = command.default_shell();
  EXPECT_NE(fallback, dir / "not-executable");
  EXPECT_TRUE(fallback == "/bin/sh" || ::access(fallback.c_str(), X_OK) == 0) << fallback;
  command.remove_env("SHELL");
  EXPECT_EQ(command.default_shell(), fallback);
}

TEST(TerminalLaunchEnvironment, AgentAndShellLaunches) {
  EXPECT_EQ(TerminalLaunch::agent(AgentName::Codex, {}, false).error().message(),
            "cannot launch an empty agent command");

  // Stands for a process that itself carries an agent's marker. The agent launch must replace
  // "claude" with "codex", and the shell launch must drop the variable, as the table expects.
  ScopedEnv leaked("CORVANDEL_AGENT", "claude");
  auto agent = TerminalLaunch::agent(AgentName::Codex, {"/bin/codex", "resume", "x"}, true);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->command.argv(), (std::vector<std::string>{"/bin/codex", "resume", "x"}));
  EXPECT_TRUE(agent->resumed);
  EXPECT_FALSE(agent->provider);
  EXPECT_FALSE(agent->initial_prompt);

  auto shell = TerminalLaunch::shell();
  EXPECT_TRUE(shell.command.is_default_program());
  EXPECT_FALSE(shell.resumed || shell.provider || shell.initial_prompt);

  struct Case {
    const char* name;
    std::string agent;
    std::string shell;
  };
  const Case cases[] = {
      {"CORVANDEL_ACTIVE", "1", "1"},
      {"CORVANDEL_DESKTOP", "1", "1"},
      {"TERM", "xterm-256color", "xterm-256color"},
      {"COLORTERM", "truecolor", "truecolor"},
      {"CORVANDEL_AGENT", "codex", "(unset)"},
      {"CORVANDEL_SESSION_KIND", "agent", "shell"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_of(agent->command, c.name), c.agent) << c.name;
    EXPECT_EQ(env_of(shell.command, c.name), c.shell) << c.name;
    if (c.agent != "(unset)") {
      // The right value alone could have been inherited from this process. The flag shows that the
      // launch set it.
      EXPECT_TRUE(agent->command.environment().at(c.name).explicit_set) << c.name;
    }
  }
}

// A fake codex with its own home, on a machine where no other agent is
// found.
class AgentLaunch : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the tool exists before its path goes into
  // CORVANDEL_CODEX_BIN. PATH names an empty folder and the claude override is unset, which leaves
  // codex as the one agent to be found.
  AgentLaunch()
      : tool(dir / "bin", "codex"),
        home("HOME", (dir / "home").string()),
        path("PATH", (dir / "empty").string()),
        bin("CORVANDEL_CODEX_BIN", tool.path().string()),
        codex_home("CODEX_HOME", (dir / "codex-home").string()),
        claude_bin("CORVANDEL_CLAUDE_BIN", std::nullopt) {
    fs::create_directories(workspace);
    fs::create_directories(dir / "empty");
    tool.answer("codex-cli 0.9.1\n");
  }
  // The hooks outlive a test, and one test's hook captures a local vector by reference. Clearing
  // them here keeps a later launch from calling into a dead frame.
  ~AgentLaunch() override { set_memory_recall({}); }

  // The install the lookup is expected to produce, written out by hand. Its source is "env"
  // because the binary is named by an environment variable.
  model::AgentInstall install() const {
    return model::AgentInstall{AgentName::Codex, tool.path(), "codex-cli 0.9.1", "env", dir / "codex-home"};
  }

  corvandel::testing::TempDir dir;
  fs::path workspace = dir / "work/app";
  corvandel::testing::FakeTool tool;
  ScopedEnv home, path, bin, codex_home, claude_bin;
};

TEST_F(AgentLaunch, ShellTargetsNeedNoAgent) {
  for (auto prepared : {TerminalLaunch::prepare(TerminalTarget::shell(), workspace),
                        TerminalLaunch::prepare_fresh(TerminalTarget::shell(), workspace)}) {
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->command.is_default_program());
    EXPECT_EQ(env_of(prepared->command, "CORVANDEL_SESSION_KIND"), "shell");
    EXPECT_FALSE(prepared->provider || prepared->resumed || prepared->initial_prompt);
  }
  // The fake tool records its arguments when run, so an empty record shows that preparing a shell
  // did not run it.
  EXPECT_TRUE(tool.last_args().empty()) << "no agent lookup";
}

TEST_F(AgentLaunch, PrepareResumesTheLatestSessionOrStartsANewOne) {
  auto fresh = TerminalLaunch::prepare(TerminalTarget::agent(AgentName::Codex), workspace);
  ASSERT_TRUE(fresh) << fresh.error().full_message();
  EXPECT_FALSE(fresh->resumed);
  EXPECT_EQ(fresh->command.argv(), adapters::commands::new_session_command(AgentName::Codex, install(), std::nullopt));
  ASSERT_TRUE(fresh->provider);
  // The home holds no session yet, so prepare falls back to a new one and the origin is the fresh
  // kind.
  EXPECT_NE(fresh->provider->origin.fresh(), nullptr);
  EXPECT_EQ(fresh->provider->cwd, workspace);
  EXPECT_EQ(fresh->provider->install.source, "env");
  EXPECT_FALSE(fresh->initial_prompt);

  // This session was recorded in the same workspace, so the same prepare call now resumes "s-1"
  // instead of starting anew.
  fs::path file = corvandel::testing::CodexRollout("s-1", workspace.string()).write(dir / "codex-home", corvandel::testing::at_second(5));
  auto resumed = TerminalLaunch::prepare(TerminalTarget::agent(AgentName::Codex), workspace);
  ASSERT_TRUE(resumed) << resumed.error().full_message();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->command.argv(),
            adapters::commands::native_resume_command(AgentName::Codex, install(), "s-1", std::nullopt));
  ASSERT_TRUE(resumed->provider && resumed->provider->origin.exact());
  EXPECT_EQ(resumed->provider->origin.exact()->session.native_path, file);

  auto always_new = TerminalLaunch::prepare_fresh(TerminalTarget::agent(AgentName::Codex), workspace);
  ASSERT_TRUE(always_new);
  EXPECT_FALSE(always_new->resumed);
  ASSERT_TRUE(always_new->provider && always_new->provider->origin.fresh());
  // The existing session is not resumed but is still noted: the one rollout written above gives a
  // baseline of size 1.
  EXPECT_EQ(always_new->provider->origin.fresh()->baseline.size(), 1u);
}

TEST_F(AgentLaunch, TaskPromptGoesOnTheCommandLine) {
  auto task = TerminalLaunch::prepare_task(AgentName::Codex, workspace, "fix the tests");
  ASSERT_TRUE(task) << task.error().full_message();
  EXPECT_EQ(task->command.argv(),
            adapters::commands::new_session_command(AgentName::Codex, install(), std::string("fix the tests")));
  EXPECT_FALSE(task->initial_prompt);
  EXPECT_FALSE(task->resumed);
  EXPECT_TRUE(task->provider);
}

TEST_F(AgentLaunch, AnAgentThatIsNotInstalledIsRefused) {
  for (auto prepared : {TerminalLaunch::prepare(TerminalTarget::agent(AgentName::Claude), workspace),
                        TerminalLaunch::prepare_fresh(TerminalTarget::agent(AgentName::Claude), workspace),
                        TerminalLaunch::prepare_task(AgentName::Claude, workspace, "x")}) {
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "claude is not installed");
  }
}

TEST_F(AgentLaunch, MemoryRecallIsPastedOnlyWhereTheCommandLineCannotCarryIt) {
  std::vector<std::string> augmented;
  // The first hook says which agents have recall, here all but grok. The second puts the memory
  // before the prompt and records each call, so the test can tell who was asked.
  set_memory_recall({[](std::string_view agent) { return agent != "grok"; },
                     [&](std::string_view agent, const fs::path& folder, const std::string& prompt) {
                       augmented.push_back(std::string(agent) + " " + folder.string());
                       return "memory\n" + prompt;
                     }});
  ::testing::internal::CaptureStderr();
  auto launch = TerminalLaunch::prepare(TerminalTarget::agent(AgentName::Codex), workspace);
  std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launch);
  // Recall is configured for codex, but this launch has no pasted prompt to carry it, so the user
  // is told instead.
  EXPECT_EQ(notice, "Corvandel skipped memory recall for this launch.\n");
  EXPECT_FALSE(launch->initial_prompt);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(paste_prompt(AgentName::Kimi, workspace, "task"), "memory\ntask");
  // Recall alone is enough to paste: an empty prompt still yields the memory text.
  EXPECT_EQ(paste_prompt(AgentName::Hermes, workspace, ""), "memory\n");
  EXPECT_EQ(paste_prompt(AgentName::Grok, workspace, "task"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no notice where recall is not configured";
  // Two entries only: neither the codex launch nor the grok call reached the second hook.
  EXPECT_EQ(augmented, (std::vector<std::string>{"kimi " + workspace.string(), "hermes " + workspace.string()}));

  set_memory_recall({});
  EXPECT_EQ(paste_prompt(AgentName::Kimi, workspace, ""), std::nullopt) << "nothing to paste";
  // Without recall, hermes still gets its task pasted unchanged, while codex gets nothing because
  // its task travels as an argument.
  EXPECT_EQ(paste_prompt(AgentName::Hermes, workspace, "task"), "task");
  EXPECT_EQ(paste_prompt(AgentName::Codex, workspace, "task"), std::nullopt);
}

}  // namespace
}  // namespace corvandel::terminal
