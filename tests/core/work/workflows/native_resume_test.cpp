/*
 * Prepares launches that resume a saved Codex session and checks that exactly this session is
 * used, or none. The fixture writes a session file into a temporary agent home, and install()
 * points the lookup at that same directory. A prepared launch carries a provider binding with a
 * token; one test passes it through the workflow store, attaching the token to a run before
 * recording the binding. The last test checks which binding origins name a session at all.
 */
#include "core/agents/adapters/commands.h"
#include "core/base/util/uuid.h"
#include "core/terminal/terminal/launch.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/workflows/native_runs.h"
#include "tests/core/work/workflows/fixture.h"
#include "tests/support/session_fixtures.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;
using desktop_handoff::Origin;
using desktop_handoff::ProviderSessionBinding;
using model::AgentName;

// A project with one saved Codex session in the agent's own store.
class NativeResume : public ::testing::Test {
 protected:
  // The session file records the project folder as its working directory, which ties s-1 to
  // project_. session_file_ keeps the path returned by write, for saved() to use.
  NativeResume() {
    fs::create_directories(project_);
    session_file_ = corvandel::testing::CodexRollout("s-1", project_.string()).write(dir_ / "codex-home");
  }

  // The last argument is the directory the constructor wrote the session into. With another one,
  // s-1 would not be found and each resume would be refused.
  model::AgentInstall install() const {
    return model::AgentInstall{AgentName::Codex, dir_ / "bin/codex", "codex-cli 0.9.1", "env", dir_ / "codex-home"};
  }
  NativeTaskSession saved() const { return NativeTaskSession{AgentName::Codex, "s-1", project_, session_file_}; }

  TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it.
  fs::path project_ = dir_ / "project";
  fs::path session_file_;
};

TEST_F(NativeResume, LaunchResumesExactlyTheSessionWithItsConfirmedBinding) {
  auto launch = saved().prepare_resume(project_, AgentName::Codex, install());
  ASSERT_TRUE(launch) << launch.error().full_message();
  EXPECT_EQ(launch->command.argv(),
            adapters::commands::native_resume_command(AgentName::Codex, install(), "s-1", std::nullopt));
  EXPECT_TRUE(launch->resumed);
  // The conversation already exists, so a resumed launch must not submit a first prompt again.
  EXPECT_FALSE(launch->initial_prompt);
  ASSERT_NE(launch->command.env("CORVANDEL_AGENT"), nullptr);
  EXPECT_EQ(*launch->command.env("CORVANDEL_AGENT"), "codex");

  ASSERT_TRUE(launch->provider);
  // The store accepts only a UUID as a run's token, so the launch has to generate one in that
  // form.
  EXPECT_TRUE(util::Uuid::parse(launch->provider->token));
  EXPECT_EQ(launch->provider->install.config_dir, install().config_dir);
  // Closes the circle: the identity read back from the launch's binding must be the session that
  // was asked for.
  auto identity = sessions::native_identity(*launch->provider);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->same_session(saved()));
}

// The path a resumed task run takes: the copied session is prepared, the
// launch's token attached and its binding recorded for the new run.
TEST_F(NativeResume, ResumedRunIsConfirmedByItsLaunchBinding) {
  WorkflowStore store = open_store(dir_ / "tasks");
  TaskRevision revision = store.save(project_, std::nullopt, std::nullopt, sample_config()).value();
  TaskRun source = store.begin_run(project_, revision.revision_id, util::new_uuid_v4(), "").value();
  auto first = saved().prepare_resume(project_, AgentName::Codex, install());
  ASSERT_TRUE(first) << first.error().full_message();
  // Attaching comes first because recording a binding is refused until the run owns that binding's
  // token.
  ASSERT_TRUE(store.attach_native_token(project_, source.id, first->provider->token));
  ASSERT_TRUE(store.record_native_binding(project_, source.id, *first->provider));

  // The new run takes its session from the source run, so the source's binding must have been
  // recorded by now.
  TaskRun resumed = store.begin_resumed_run(project_, source.id, util::new_uuid_v4()).value();
  ASSERT_TRUE(resumed.native_session);
  auto launch = resumed.native_session->prepare_resume(project_, revision.config.agent, install());
  ASSERT_TRUE(launch) << launch.error().full_message();
  // Each launch has its own token even for the same session, which lets the store tell the two
  // runs' bindings apart.
  EXPECT_NE(launch->provider->token, first->provider->token);
  ASSERT_TRUE(store.attach_native_token(project_, resumed.id, launch->provider->token));
  auto recorded = store.record_native_binding(project_, resumed.id, *launch->provider);
  ASSERT_TRUE(recorded) << recorded.error().full_message();
  EXPECT_TRUE(store.run(project_, resumed.id).value().native_session->same_session(saved()));
}

TEST_F(NativeResume, RefusesInsteadOfFallingBackToAnotherSession) {
  // A second valid session in the same project gives a "latest session" fallback something to
  // find, so a wrong fallback would succeed visibly instead of failing for lack of candidates.
  corvandel::testing::CodexRollout("s-2", project_.string()).write(dir_ / "codex-home");
  struct Case {
    const char* label;
    NativeTaskSession session;
    AgentName agent;
    std::string message;
  };
  // The first case breaks two rules at once, and its message shows that provider and project are
  // checked before the paths. In the last two, either an unknown id or a missing file is enough
  // for refusal: s-1 exists, but not at the path given.
  const Case cases[] = {
      {"other agent, relative path", {AgentName::Claude, "s-1", project_, "s.jsonl"}, AgentName::Codex,
       "Native session belongs to a different provider or project"},
      {"asked for another agent", saved(), AgentName::Claude,
       "Native session belongs to a different provider or project"},
      {"dash-led id", {AgentName::Codex, "-s", project_, session_file_}, AgentName::Codex,
       "Invalid native session identity"},
      {"relative path", {AgentName::Codex, "s-1", project_, "s.jsonl"}, AgentName::Codex,
       "Native session paths must be absolute"},
      {"session gone", {AgentName::Codex, "s-9", project_, dir_ / "codex-home/gone.jsonl"}, AgentName::Codex,
       "codex session s-9 is no longer available; refusing to use a different session"},
      {"id of one file, path of another", {AgentName::Codex, "s-1", project_, dir_ / "codex-home/gone.jsonl"},
       AgentName::Codex, "codex session s-1 is no longer available; refusing to use a different session"},
  };
  for (const auto& c : cases) {
    auto launch = c.session.prepare_resume(project_, c.agent, install());
    ASSERT_FALSE(launch) << c.label;
    EXPECT_EQ(launch.error().message(), c.message) << c.label;
  }
}

TEST(NativeIdentity, OnlyAnExactBindingNamesASession) {
  model::SessionRef ref;
  ref.id = "s-1";
  ref.cwd = "/work/app";
  ref.native_path = "/home/u/.codex/sessions/s-1.jsonl";
  // A resumed binding carries the session reference in its origin, and that is where the identity
  // is read from.
  auto binding = ProviderSessionBinding::resumed(AgentName::Codex, {}, ref);
  auto identity = sessions::native_identity(binding);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->agent, AgentName::Codex);
  EXPECT_EQ(identity->id, "s-1");
  EXPECT_EQ(identity->cwd, ref.cwd);
  EXPECT_EQ(identity->native_path, ref.native_path);

  // Neither origin holds a confirmed session, so the answer is nullopt even though the binding
  // still names its agent.
  for (Origin unconfirmed : {Origin{Origin::Fresh{}}, Origin{Origin::Untracked{"unreadable"}}}) {
    binding.origin = unconfirmed;
    EXPECT_EQ(sessions::native_identity(binding), std::nullopt);
  }
}

}  // namespace
}  // namespace corvandel::workflows::test
