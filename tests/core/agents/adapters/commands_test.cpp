/*
 * Pins the exact argument vectors that start a new session or resume one for each agent. Two
 * tables give the expected command with and without a prompt, and both are run through the same
 * dispatching functions. Hermes is checked apart from them, against its own command builders. An
 * install made in memory supplies the program path, which becomes the first element for the agents
 * in the tables.
 */
#include <gtest/gtest.h>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/commands.h"
#include "core/agents/adapters/hermes_agent.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::commands {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using Argv = std::vector<std::string>;

constexpr const char* kExe = "/opt/agent/bin/tool";

// Leaves config_dir unset, which is enough for the agents in the tables; the Hermes test fills it
// in itself.
model::AgentInstall install_of(AgentName agent, fs::path path = kExe) {
  model::AgentInstall install;
  install.agent = agent;
  install.path = std::move(path);
  install.version = "1.0.0";
  install.source = "path";
  return install;
}

// One row holds both expectations for an agent, so an agent that ignores the prompt shows up as
// two equal vectors.
struct Case {
  AgentName agent;
  Argv without_prompt;
  Argv with_prompt;  // the prompt is "-fix it"
};

TEST(CommandsNewSession, EachAgentTakesThePromptItsOwnWay) {
  const std::string E = kExe;
  // The leading dash makes the prompt look like an option, and the space would expose any
  // splitting into words.
  const std::string P = "-fix it";
  // Muse and Grok put "--" before the prompt, which by convention ends option parsing. Kimi's two
  // vectors are equal because its command does not carry the prompt.
  const Case cases[] = {
      {AgentName::Claude, {E}, {E, P}},
      {AgentName::Codex, {E}, {E, P}},
      {AgentName::OpenCode, {E}, {E, "--prompt", P}},
      {AgentName::Agy, {E}, {E, "-i", P}},
      {AgentName::Pi, {E}, {E, P}},
      {AgentName::Goose, {E}, {E, "run", "--interactive", "--text", P}},
      {AgentName::Copilot, {E}, {E, "-i", P}},
      {AgentName::Muse, {E}, {E, "--", P}},
      {AgentName::Kilo, {E}, {E, "--prompt", P}},
      {AgentName::Kimi, {E}, {E}},
      {AgentName::Grok, {E}, {E, "--", P}},
  };
  for (const auto& c : cases) {
    // Names the agent in a failure message, as all rows share the same two assertions.
    SCOPED_TRACE(model::id(c.agent));
    EXPECT_EQ(new_session_command(c.agent, install_of(c.agent), std::nullopt), c.without_prompt);
    EXPECT_EQ(new_session_command(c.agent, install_of(c.agent), P), c.with_prompt);
  }
  // An empty prompt is still a prompt.
  EXPECT_EQ(new_session_command(AgentName::Claude, install_of(AgentName::Claude), ""), (Argv{E, ""}));
}

TEST(CommandsResume, EachAgentReopensTheSessionById) {
  const std::string E = kExe;
  const std::string S = "abc";
  const std::string P = "-fix it";
  // Goose, Muse and Kimi resume without the prompt. Copilot joins the id to its flag in one
  // element, and Agy and Copilot use the long prompt flag here but "-i" for a new session.
  const Case cases[] = {
      {AgentName::Claude, {E, "--resume", S}, {E, "--resume", S, P}},
      {AgentName::Codex, {E, "resume", S}, {E, "resume", S, P}},
      {AgentName::OpenCode, {E, "--session", S}, {E, "--session", S, "--prompt", P}},
      {AgentName::Agy, {E, "--conversation", S}, {E, "--conversation", S, "--prompt-interactive", P}},
      {AgentName::Pi, {E, "--session", S}, {E, "--session", S, P}},
      {AgentName::Goose,
       {E, "session", "--resume", "--session-id", S},
       {E, "session", "--resume", "--session-id", S}},
      {AgentName::Copilot, {E, "--resume=abc"}, {E, "--resume=abc", "--interactive", P}},
      {AgentName::Muse, {E, "resume", S}, {E, "resume", S}},
      {AgentName::Kilo, {E, "--session", S}, {E, "--session", S, "--prompt", P}},
      {AgentName::Kimi, {E, "--session", S}, {E, "--session", S}},
      {AgentName::Grok, {E, "--resume", S}, {E, "--resume", S, "--", P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::id(c.agent));
    EXPECT_EQ(native_resume_command(c.agent, install_of(c.agent), S, std::nullopt), c.without_prompt);
    EXPECT_EQ(native_resume_command(c.agent, install_of(c.agent), S, P), c.with_prompt);
  }
}

// Arguments are text, so a path byte that is not UTF-8 is replaced by U+FFFD. Both builders have
// to do this in the same way.
TEST(CommandsProgram, InvalidUtf8InThePathIsReplaced) {
  auto install = install_of(AgentName::Codex, fs::path(std::string("/opt/b\xff/codex")));
  EXPECT_EQ(new_session_command(AgentName::Codex, install, std::nullopt).front(), "/opt/b\xEF\xBF\xBD/codex");
  EXPECT_EQ(native_resume_command(AgentName::Codex, install, "s", std::nullopt).front(), "/opt/b\xEF\xBF\xBD/codex");
}

// Comparing with the hermes functions proves only that the dispatcher passes its arguments through
// unchanged. The config file is written first because the install's config folder is where the
// host setting lives.
TEST(CommandsHermes, ComeWholeFromTheSshLane) {
  corvandel::testing::TempDir home;
  corvandel::testing::write_file(home / "hermes.toml", "[ssh]\nhost = \"box\"\n");
  model::AgentInstall install = install_of(AgentName::Hermes, "/usr/bin/ssh");
  install.config_dir = home.path();
  EXPECT_EQ(new_session_command(AgentName::Hermes, install, "hi"), hermes::new_session_command(install, "hi"));
  EXPECT_EQ(native_resume_command(AgentName::Hermes, install, "20250101_120000_abc", "hi"),
            hermes::resume_command(install, "20250101_120000_abc", "hi"));
  EXPECT_EQ(native_resume_command(AgentName::Hermes, install, "20250101_120000_abc", std::nullopt).size(), 5u);
}

// The value "b c" stays a single element, so a prompt with spaces needs no quoting.
TEST(CommandsWithOptional, AppendsOneElementOnlyWhenPresent) {
  EXPECT_EQ(with_optional({"a"}, std::nullopt), (Argv{"a"}));
  EXPECT_EQ(with_optional({"a"}, "b c"), (Argv{"a", "b c"}));
}

}  // namespace
}  // namespace corvandel::adapters::commands
