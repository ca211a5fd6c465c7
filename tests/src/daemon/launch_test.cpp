/*
 * Exercises the step from a prepared launch to a started terminal: refusal of arguments the daemon
 * cannot take, the json that describes the started tab, and the trimming of an oversized provider
 * binding. The refusal test needs a private home because it checks the disk afterwards; the others
 * build their values in memory. Expected json is compared as text, so key order counts.
 */
#include "src/daemon/launch.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "src/state/window_registry.h"
#include "tests/src/daemon/private_home.h"

namespace corvandel::desktop_daemon {
namespace {

namespace fs = std::filesystem;
using Refusal = tl::unexpected<std::string>;

// The byte 0xff can occur nowhere in valid UTF-8. The refusal must come before the daemon folder
// is made, and the session id must be free again although the reservation was moved into the call.
TEST_F(PrivateHome, ALaunchWhoseArgumentsAreNoTextNeverReachesTheDaemon) {
  auto manager = std::make_shared<state::TerminalManager>(home_);
  auto reservation = manager->reserve_in(terminal::TerminalTarget::agent(model::AgentName::Codex),
                                         "6f1c1a52-8f0e-4c43-9a55-1c1d8a0b7e21", std::nullopt);
  ASSERT_TRUE(reservation);
  auto launch = terminal::TerminalLaunch::agent(model::AgentName::Codex, {"codex", std::string("\xff")}, false);
  ASSERT_TRUE(launch);
  auto started = launch_prepared(std::move(*reservation), std::move(*launch), 80, 24,
                                 std::make_shared<shell::TaskQueue>(), [](const auto&) {}, TabOwner::Window);
  EXPECT_EQ(started, Refusal("Daemon launch arguments must be valid UTF-8"));
  EXPECT_FALSE(fs::exists(home_ / "daemon"));
  EXPECT_FALSE(manager->reserved("6f1c1a52-8f0e-4c43-9a55-1c1d8a0b7e21"));
}

// The shell has neither prompt nor native session, and both keys are missing from its json instead
// of being null. The agent has both, placed between "resumed" and "daemonSessionId".
TEST(StartedTerminal, KeysKeepTheirOrderAndAbsentOnesAreLeftOut) {
  StartedTerminal shell{"s1", terminal::TerminalTarget::shell(), false, std::nullopt, std::nullopt, "d1"};
  EXPECT_EQ(util::to_compact(started_terminal_json(shell)),
            R"({"sessionId":"s1","target":{"kind":"shell"},"resumed":false,"daemonSessionId":"d1"})");
  workflows::NativeTaskSession native{model::AgentName::Claude, "n1", "/p", "/p/n1.jsonl"};
  StartedTerminal agent{"s1", terminal::TerminalTarget::agent(model::AgentName::Claude), true, "go", native, "d1"};
  EXPECT_EQ(util::to_compact(started_terminal_json(agent)),
            R"({"sessionId":"s1","target":{"kind":"agent","agent":"claude"},"resumed":true,"initialPrompt":"go",)"
            R"("nativeSession":{"agent":"claude","id":"n1","cwd":"/p","nativePath":"/p/n1.jsonl"},"daemonSessionId":"d1"})");
}

// Program and folder come after the daemon session id. A command with a path is named by its last
// component without its arguments, so /usr/local/bin/codex with "resume" gives "codex"; the
// default program takes the name of the user's shell.
TEST(StartedTerminal, NamesItsProgramAndFolderForTheTabTitle) {
  StartedTerminal shell{"s1", terminal::TerminalTarget::shell(), false, std::nullopt, std::nullopt, "d1", "bash", "/p/shop"};
  EXPECT_EQ(util::to_compact(started_terminal_json(shell)),
            R"({"sessionId":"s1","target":{"kind":"shell"},"resumed":false,"daemonSessionId":"d1","program":"bash","cwd":"/p/shop"})");
  EXPECT_EQ(program_name(terminal::PtyCommand::program("/usr/local/bin/codex", {"resume"})), "codex");
  terminal::PtyCommand user_shell = terminal::PtyCommand::default_program();
  EXPECT_EQ(program_name(user_shell), user_shell.default_shell().filename().string());
  EXPECT_FALSE(program_name(user_shell).empty());
}

// A fresh binding the daemon would refuse (more native sessions than it
// carries) still opens its tab, untracked; one within bounds is kept.
TEST(BoundProviderBinding, AnOversizedBaselineBecomesUntracked) {
  // Both rounds build the same binding and differ only in the number of sessions, so the size
  // alone decides the outcome.
  for (std::size_t sessions : {3u, 10001u}) {
    auto launch = terminal::TerminalLaunch::agent(model::AgentName::Codex, {"codex"}, false);
    ASSERT_TRUE(launch);
    desktop_handoff::ProviderSessionBinding binding;
    binding.agent = model::AgentName::Codex;
    binding.token = util::new_uuid_v4();
    binding.install.agent = model::AgentName::Codex;
    binding.install.path = "/usr/bin/codex";
    binding.install.config_dir = "/home/u/.codex";
    binding.cwd = "/p";
    desktop_handoff::Origin::Fresh fresh;
    for (std::size_t i = 0; i < sessions; ++i) {
      // The index goes into both id and path, so no two entries are equal and the baseline really
      // reaches the intended size.
      fresh.baseline.insert({"s" + std::to_string(i), "/home/u/.codex/s" + std::to_string(i) + ".jsonl"});
    }
    binding.origin = desktop_handoff::Origin{std::move(fresh)};
    launch->provider = binding;
    // The launch is changed in place. With 3 sessions the origin stays fresh; with 10001 it
    // becomes untracked with a diagnostic.
    bound_provider_binding(*launch);
    if (sessions == 3) {
      EXPECT_TRUE(launch->provider->origin.fresh());
    } else {
      ASSERT_TRUE(launch->provider->origin.untracked());
      EXPECT_EQ(launch->provider->origin.untracked()->diagnostic,
                "Provider inventory too large to track this terminal: Provider inventory exceeds binding limit");
      // Only the origin gives way: the token of the binding built above is still in the launch.
      EXPECT_EQ(launch->provider->token, binding.token);
    }
  }
}

}  // namespace
}  // namespace corvandel::desktop_daemon
