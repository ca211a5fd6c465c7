// The first-run introduction: whether it is due, that it was finished
// ("onboarding.json" in the application data directory), and which
// installed agent tools are signed in. The front-end commands are
// registered from src/onboarding/commands.h.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/work/recent/recent.h"

namespace corvandel::shell {
class Runtime;
}

namespace corvandel::onboarding {

inline constexpr const char* kFileName = "onboarding.json";

// "onboarding.json", read and written only under its lock.
class OnboardingStore {
 public:
  explicit OnboardingStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // True only for a readable JSON object whose "onboarded" is true; any
  // other file, or none, is not onboarded.
  bool onboarded();
  // Writes {"onboarded": true}. Fails with "Missing onboarding directory"
  // or the I/O error's text, leaving the previous file as it was.
  [[nodiscard]] Result<void> mark_onboarded();

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
};

// The answer of onboarding_state: {"show": bool}.
struct OnboardingState {
  bool show = false;
};
void to_json(nlohmann::ordered_json& out, const OnboardingState& state);

// Due for a user who never finished the introduction and has no recent
// project but `recorded_at_start`: the first project, when the start
// recorded it into an empty list (a launcher start records the folder it
// made, which the user did not open). Never when the command line named a
// project. A recent-projects read failure answers that store's message
// unchanged.
[[nodiscard]] Result<OnboardingState> onboarding_state(
    bool explicit_project, OnboardingStore& onboarding, recent::SharedRecentStore& recent,
    const std::optional<std::filesystem::path>& recorded_at_start);

// What an agent's own sign-in check decided.
enum class SignIn { SignedIn, SignedOut, Undecided };

// Agent discovery and sign-in checks, which belong to the providers
// subsystem; it supplies them when it is wired in. Both block; neither
// fails.
struct AgentProbes {
  // The agent's install record, or nothing when it is not installed.
  std::function<std::optional<model::AgentInstall>(model::AgentName)> detect;
  // The agent's sign-in check for that record.
  std::function<SignIn(model::AgentName, const model::AgentInstall&)> sign_in;
};

enum class AuthState { Ok, Missing, Unknown };
// "ok", "missing" or "unknown".
std::string_view auth_text(AuthState auth);

// One element of the answer of onboarding_agent_auth:
// {"name": "<agent id>", "auth": "ok" | "missing" | "unknown"}.
struct AgentAuth {
  model::AgentName name = model::AgentName::Claude;
  AuthState auth = AuthState::Unknown;
  bool operator==(const AgentAuth&) const = default;
};
void to_json(nlohmann::ordered_json& out, const AgentAuth& auth);

}  // namespace corvandel::onboarding
