/*
 * Reports which agents dot drives are installed and signed in, and gives the command to sign in to
 * one. list and sign_in both read checked(), which runs the probes of all agents together and
 * keeps their outcome for a while under mutex_. Concurrent requests share one round of probes: the
 * first runs it, the others wait on the condition variable.
 */
#include "sidecar/dot_agents.h"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/install.h"
#include "core/agents/provider_driver/health.h"
#include "core/base/util/run_together.h"
#include "core/base/util/time.h"

namespace corvandel::sidecar {

namespace {

using model::AgentName;
using nlohmann::json;
using nlohmann::ordered_json;

// Counted from the end of a round: results are reused 59 s later and probed anew at 60 s. A
// sign-in made meanwhile shows only after that.
constexpr std::chrono::minutes kCheckedFor{1};
// Passed to detection and to the sign-in check separately, so one agent may take up to both limits
// in turn.
constexpr std::chrono::seconds kProbeLimit{10};

// The agent's own command that signs the user in.
std::string_view sign_in_command(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "claude auth login";
    case AgentName::Codex: return "codex login";
    case AgentName::OpenCode: return "opencode auth login";
    // Copilot is answered here, so an agent added to kDotAgents needs a case of its own.
    default: return "copilot login";
  }
}

AgentCheck check_agent(AgentName agent) {
  AgentCheck check{agent, std::nullopt, std::nullopt, {}};
  std::optional<model::AgentInstall> found = adapters::install::detect_capped(agent, kProbeLimit);
  // An empty version is what the rest of the code reads as not installed; signed_in then stays
  // unknown.
  if (!found) return check;
  adapters::auth::AuthStatus auth = adapters::auth::auth_status_within(agent, *found, kProbeLimit);
  check.version = found->version;
  check.signed_in = auth.authenticated;
  check.sign_in_detail = std::move(auth.detail);
  return check;
}

std::vector<AgentCheck> check_all() {
  // Sized before the jobs start, so each writes its own element without a lock and nothing is
  // moved under them.
  std::vector<AgentCheck> checks(kDotAgents.size());
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < kDotAgents.size(); ++i) {
    jobs.push_back([&checks, i] { checks[i] = check_agent(kDotAgents[i]); });
  }
  util::run_together("api dots", std::move(jobs));
  return checks;
}

json optional_json(const std::optional<std::string_view>& text) { return text ? json(*text) : json(nullptr); }

ordered_json check_json(const AgentCheck& check) {
  return {{"id", model::id(check.agent)},
          {"installed", check.version.has_value()},
          {"version", check.version ? json(*check.version) : json(nullptr)},
          {"signed_in", check.signed_in ? json(*check.signed_in) : json(nullptr)},
          {"sign_in_detail", check.version ? json(check.sign_in_detail) : json(nullptr)},
          {"install", optional_json(provider_driver::health::install_command(check.agent))}};
}

}  // namespace

std::optional<AgentName> dot_agent(std::string_view id) {
  for (AgentName agent : kDotAgents) {
    if (model::id(agent) == id) return agent;
  }
  return std::nullopt;
}

std::vector<AgentCheck> DotAgents::checked() {
  std::unique_lock lock(mutex_);
  // A waiter woken by the end of a round finds `at_` just set, so it normally returns that round's
  // results.
  checked_.wait(lock, [&] { return !checking_; });
  if (at_ && std::chrono::steady_clock::now() - *at_ < kCheckedFor) return agents_;
  checking_ = true;
  // Released during the probes, which can take seconds; `checking_` keeps a second round from
  // starting.
  lock.unlock();
  // The checks never fail: each problem is a field of its agent.
  std::vector<AgentCheck> agents = check_all();
  lock.lock();
  agents_ = std::move(agents);
  at_ = std::chrono::steady_clock::now();
  checking_ = false;
  checked_.notify_all();
  return agents_;
}

Reply DotAgents::list() {
  ordered_json listed = ordered_json::array();
  for (const AgentCheck& check : checked()) listed.push_back(check_json(check));
  return json_reply({{"dots", std::move(listed)}});
}

Reply DotAgents::sign_in(std::string_view id) {
  std::optional<AgentName> agent = dot_agent(id);
  if (!agent) return error_reply(kUnknownDot);
  for (const AgentCheck& check : checked()) {
    // Only the asked agent with no version reaches the refusal. An installed one falls through to
    // the command, even if it is signed in already.
    if (check.agent != *agent || check.version) continue;
    return error_reply(409, "conflict",
                       std::string(id) + " is not installed: run " +
                           std::string(provider_driver::health::install_command(*agent).value_or("its installer")) +
                           " first.",
                       false);
  }
  const std::string command(sign_in_command(*agent));
  return json_reply({{"agent", id},
                     {"command", command},
                     {"message", "Run " + command + " in a terminal to sign in to " + std::string(id) +
                                     "; Corvandel never signs in for you."}});
}

}  // namespace corvandel::sidecar
