/*
 * Finds the installed agents and asks each for its sign-in state, with the work done on the
 * runtime's blocking pool. agent_auth first waits for one scan, then queues one check per agent
 * found and collects the results by index, so the answer keeps the scan's order. A scan that
 * throws ends the call with an error, while a check that throws only leaves its agent unknown.
 */
#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/onboarding/onboarding.h"
#include "src/onboarding/onboarding_internal.h"
#include "src/shell/runtime.h"

namespace corvandel::onboarding {
namespace {

using Installed = std::vector<std::pair<model::AgentName, model::AgentInstall>>;

Installed scan_installed(const AgentProbes& probes) {
  Installed installed;
  for (model::AgentName agent : model::ALL_AGENTS) {
    if (std::optional<model::AgentInstall> install = probes.detect(agent)) {
      installed.emplace_back(agent, std::move(*install));
    }
  }
  return installed;
}

AuthState auth_state(SignIn sign_in) {
  switch (sign_in) {
    case SignIn::SignedIn: return AuthState::Ok;
    case SignIn::SignedOut: return AuthState::Missing;
    case SignIn::Undecided: break;
  }
  return AuthState::Unknown;
}

}  // namespace

std::string_view auth_text(AuthState auth) {
  switch (auth) {
    case AuthState::Ok: return "ok";
    case AuthState::Missing: return "missing";
    case AuthState::Unknown: break;
  }
  return "unknown";
}

void to_json(nlohmann::ordered_json& out, const AgentAuth& auth) {
  out = {{"name", model::id(auth.name)}, {"auth", auth_text(auth.auth)}};
}

Result<std::vector<AgentAuth>> agent_auth(shell::Runtime& runtime, const AgentProbes& probes) {
  // Tasks hold their own copy: one the pool drops unrun outlives this call.
  auto shared_probes = std::make_shared<const AgentProbes>(probes);
  Installed installed;
  try {
    installed = runtime.run_blocking([shared_probes] { return scan_installed(*shared_probes); });
  } catch (const std::exception& failure) {
    return fail(failure.what());
  } catch (...) {
    return fail("the agent installation scan failed");
  }

  // Every check starts before any is awaited, so they run at the same time.
  std::vector<std::future<SignIn>> checks;
  for (const auto& [agent, install] : installed) {
    // A packaged_task can only be moved, so the shared_ptr makes the lambda that carries it
    // copyable. If that lambda is destroyed unrun, the task goes with it and its future reports a
    // broken promise instead of staying pending.
    auto check = std::make_shared<std::packaged_task<SignIn()>>(
        [shared_probes, agent = agent, install = install] { return shared_probes->sign_in(agent, install); });
    checks.push_back(check->get_future());
    runtime.spawn_blocking([check] { (*check)(); });
  }

  std::vector<AgentAuth> answer;
  for (std::size_t i = 0; i < installed.size(); ++i) {
    AuthState auth = AuthState::Unknown;
    try {
      auth = auth_state(runtime.wait(checks[i]));
    } catch (...) {
      // A failed check, or one the pool dropped, decided nothing.
    }
    // checks[i] belongs to installed[i] because the loop above added one future per agent, in
    // order.
    answer.push_back(AgentAuth{installed[i].first, auth});
  }
  return answer;
}

}  // namespace corvandel::onboarding
