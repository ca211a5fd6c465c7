// The fake agents that whole-process tests launch: discovery takes them for
// the real tool, and what they save is the session a fresh binding made
// before their launch resolves to.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/adapters/install.h"
#include "core/base/util/process.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "tests/support/fake_agent.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_handoff {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::FakeAgent;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// Reads until the end of the pipe, which comes once no process holds its write end, or until a
// read fails.
std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

TEST(FakeAgents, AreDiscoveredRecordTheirRunsAndSaveASessionAFreshBindingResolves) {
  struct Case {
    AgentName agent;
    std::string store;  // below HOME
  };
  const Case cases[] = {{AgentName::Claude, ".claude"}, {AgentName::Codex, ".codex"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(model::id(c.agent)));
    TempDir home;
    const fs::path workspace = home / "work";
    fs::create_directories(workspace);
    // Discovery is confined to the temporary home. The two variables are unset so that a value
    // from the developer's environment cannot move the configuration folder away from its default
    // below HOME.
    const ScopedEnv home_env("HOME", home.path().string());
    const ScopedEnv claude_env("CLAUDE_CONFIG_DIR", std::nullopt);
    const ScopedEnv codex_env("CODEX_HOME", std::nullopt);

    FakeAgent fake(c.agent, home / "fake");
    const fs::path argv = home / "argv";
    fake.records_argv_to(argv).prints({"first", "second"}).exits_with(3);
    // The agent's enum number ends the id, so the two cases look for different sessions.
    const std::string id = "0197a1b2-0000-7000-8000-00000000000" + std::to_string(static_cast<int>(c.agent));
    if (c.agent == AgentName::Claude) {
      fake.writes_session(corvandel::testing::ClaudeTranscript(id, workspace.string()).user("hi"), home / c.store);
    } else {
      fake.writes_session(corvandel::testing::CodexRollout(id, workspace.string()).user_event("hi"), home / c.store);
    }
    const ScopedEnv override_env(fake.override_variable(), fake.path().string());

    auto install = adapters::install::detect(c.agent);
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(install->path, fake.path());
    EXPECT_EQ(install->version, "1.2.3");
    EXPECT_EQ(install->source, "env");
    EXPECT_EQ(install->config_dir, home / c.store);

    // The binding has to be made before the launch, because it is meant to resolve to a session
    // saved after it.
    auto binding = ProviderSessionBinding::fresh(c.agent, *install, workspace);
    ASSERT_NE(binding.origin.fresh(), nullptr);

    // An empty argument, a line break, quotes and a dollar sign would all be altered by a shell,
    // so finding them recorded unchanged shows that each argument arrives as given.
    const std::vector<std::string> args = {"--flag", "", "a task\nover two lines 'quoted' $HOME"};
    util::Command command(fake.path().string());
    command.args(args).current_dir(workspace).stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped);
    auto child = util::spawn(command);
    ASSERT_TRUE(child) << child.error().full_message();
    // The output is drained before the wait, since a child blocked on a full pipe would not exit.
    EXPECT_EQ(read_all(child->stdout_pipe().get()), "first\nsecond\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(util::exit_code(*status), 3);

    // The version probe is no run.
    EXPECT_EQ(FakeAgent::recorded_runs(argv), std::vector<std::vector<std::string>>{args});
    // The fake saved its session during the run, so the fresh binding can now be turned into one
    // that names the exact session.
    auto resolved = binding.resolve({});
    ASSERT_TRUE(resolved) << resolved.error().full_message();
    ASSERT_NE(resolved->origin.exact(), nullptr);
    EXPECT_EQ(resolved->origin.exact()->session.id, id);
  }
}

}  // namespace
}  // namespace corvandel::desktop_handoff
