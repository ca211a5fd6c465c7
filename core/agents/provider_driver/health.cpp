/*
 * Gathers facts about an installed agent tool and judges them, in two separate stages. `check`
 * does the blocking work in a fixed order, since the sign-in query and the probes need the install
 * that detection found, and collects the results in `Facts`. `assess` then derives the whole
 * report from those facts and the agent's capability profile without running anything.
 * `confirm_driver_flags` links this to the drivers by comparing the options they require with what
 * the installed tool's help declares. Problems become optional fields or remediation sentences,
 * and the JSON writers keep absent values visible as null.
 */
#include "core/agents/provider_driver/health.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/install.h"
#include "core/agents/provider_driver/claude.h"
#include "core/agents/provider_driver/codex.h"
#include "core/agents/provider_driver/health_check.h"
#include "core/agents/runner/provider_capability.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::provider_driver::health {

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using namespace std::chrono_literals;

constexpr auto kSignInLimit = 10s;
constexpr auto kHelpBudget = 20s;

std::string agent_id(AgentName agent) { return std::string(model::id(agent)); }

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Hermes is handled first because it is configured rather than installed and has an entry in
// neither table. For the others the install command is preferred, and the page is named only when
// there is no command. An agent added to neither table would get a sentence with no address in it.
std::string install_sentence(AgentName agent) {
  if (agent == AgentName::Hermes) return "Configure the Hermes lane: run `corvandel hermes --help`.";
  if (auto command = install_command(agent)) return "Install " + agent_id(agent) + ": `" + std::string(*command) + "`.";
  return "Install " + agent_id(agent) + ": see " + std::string(install_page(agent).value_or("")) + ".";
}

// How the user signs in to the agent, to complete a sentence.
std::string sign_in_hint(AgentName agent) {
  // The phrases fit in the middle of a sentence: they start in lower case and carry no full stop,
  // which `sign_in_sentence` adds.
  auto run = [](std::string_view command) { return "run `" + std::string(command) + "`"; };
  switch (agent) {
    case AgentName::Claude: return run("corvandel auth login claude");
    case AgentName::Codex: return run("corvandel auth login codex");
    case AgentName::OpenCode: return "sign in to OpenCode with its own CLI (free models need no sign-in)";
    case AgentName::Agy: return "open " + agent_id(agent) + " and sign in there";
    case AgentName::Pi: return run("pi login");
    case AgentName::Goose: return run("goose configure");
    case AgentName::Copilot: return run("copilot login");
    case AgentName::Muse: return run("muse login");
    case AgentName::Kilo: return run("corvandel auth login kilo");
    case AgentName::Kimi: return run("kimi login");
    case AgentName::Grok: return run("grok login");
    case AgentName::Hermes: return run("corvandel hermes test");
  }
  return {};
}

// Sign-in has three states: confirmed gives no sentence, denied gives an instruction, and unknown
// gives a softer warning. A missing status and a status without an answer both count as unknown.
std::optional<std::string> sign_in_sentence(AgentName agent, const std::optional<adapters::auth::AuthStatus>& auth) {
  const std::optional<bool> signed_in = auth ? auth->authenticated : std::nullopt;
  if (signed_in == true) return std::nullopt;
  if (signed_in == false) {
    return "Sign in to " + agent_id(agent) + " yourself: " + sign_in_hint(agent) + ". Corvandel never signs in for you.";
  }
  return agent_id(agent) + " sign-in could not be confirmed; if runs fail with an authentication error, " +
         sign_in_hint(agent) + ".";
}

std::optional<std::string> version_sentence(AgentName agent, const std::string& version) {
  // The warning's own wording is for the doctor report; here the sentence
  // tells what to do before a run.
  if (!adapters::install::version_compat_warning(agent, version)) return std::nullopt;
  // A blank or "unknown" version would make no sense in the last sentence, so it gets its own
  // wording. The trimming serves this test alone; the last sentence prints the version as it was
  // passed in.
  const std::string_view trimmed = util::trim_unicode(version);
  if (trimmed.empty() || trimmed == "unknown") {
    return agent_id(agent) + " did not report a version, so Corvandel cannot tell whether its flags changed; if a run "
                             "fails, update " +
           agent_id(agent) + ".";
  }
  return agent_id(agent) + " " + version +
         " is outside the major version Corvandel last verified; if a run fails, update " + agent_id(agent) + ".";
}

bool engine_maturity_usable(capability::Maturity maturity) {
  return maturity == capability::Maturity::Verified || maturity == capability::Maturity::Partial;
}

// A probe that was not run is not a failure, so callers can leave it out without blocking the
// agent.
bool probe_failed(const std::optional<Probe>& probe) { return probe && !probe->ok; }

// The first required flag the help text does not declare as needed.
std::optional<HelpFlag> missing_flag(const std::string& help, const std::vector<HelpFlag>& flags) {
  // Maps each option to the help text that declares it, so a value is looked for only beside its
  // own option. For example, `--sandbox` with `workspace-write` is missing if that word appears
  // only under another option.
  const auto declared = automations::provider_capability::options(help);
  for (const HelpFlag& flag : flags) {
    auto found = declared.find(flag.option);
    if (found == declared.end()) return flag;
    if (flag.value && !automations::provider_capability::word(found->second, *flag.value)) return flag;
  }
  return std::nullopt;
}

// Chooses the driver whose required help is checked. Agents other than these two give no probe at
// all, which `assess` does not treat as a failure.
std::optional<Probe> engine_probe(AgentName agent, const fs::path& executable, const fs::path& folder,
                                  const std::atomic<bool>& cancel) {
  if (agent == AgentName::Claude) return confirm_driver_flags(ClaudeDriver(), executable, folder, cancel);
  if (agent == AgentName::Codex) return confirm_driver_flags(CodexDriver(), executable, folder, cancel);
  return std::nullopt;
}

// The help commands need some folder to run in, but no project is involved. The error-code
// overload keeps a missing temporary directory from throwing, and /tmp stands in for it.
fs::path probe_folder() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : folder;
}

// Writes the key even when there is no value, so readers find the same set of keys in each report.
// For a `Probe`, the assignment goes through its `to_json` overload.
template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

}  // namespace

std::optional<std::string_view> install_command(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "npm install -g @anthropic-ai/claude-code";
    case AgentName::Codex: return "npm install -g @openai/codex";
    case AgentName::OpenCode: return "npm install -g opencode-ai";
    case AgentName::Copilot: return "npm install -g @github/copilot";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> install_page(AgentName agent) {
  switch (agent) {
    case AgentName::Agy: return "https://antigravity.google";
    case AgentName::Pi: return "https://github.com/badlogic/pi-mono";
    case AgentName::Goose: return "https://block.github.io/goose/docs/getting-started/installation";
    case AgentName::Muse: return "https://github.com/muse-cli/muse";
    case AgentName::Kilo: return "https://kilo.ai/cli";
    case AgentName::Kimi: return "https://github.com/MoonshotAI/kimi-cli";
    case AgentName::Grok: return "https://x.ai/cli";
    default: return std::nullopt;
  }
}

// Works on a copy, so the caller's own report keeps both fields; the rest is carried over
// unchanged.
ProviderHealth ProviderHealth::without_local_paths() const {
  ProviderHealth copy = *this;
  copy.binary_path.reset();
  copy.auth_detail.reset();
  return copy;
}

// The order of the remediation sentences is fixed: install, or else sign-in and version, then the
// automation probe, then the engine probe. With empty facts the result has one install sentence,
// absent version and sign-in fields, and `engine_ready` false.
ProviderHealth assess(AgentName agent, const Facts& facts) {
  ProviderHealth health;
  health.agent = agent;
  health.profile = capability::profile(agent);
  health.installed = facts.install.has_value();

  if (!facts.install) {
    health.remediation.push_back(install_sentence(agent));
  } else {
    health.binary_path = util::path_text(facts.install->path);
    health.version = facts.install->version;
    if (facts.auth) {
      health.authenticated = facts.auth->authenticated;
      health.auth_detail = facts.auth->detail;
    }
    if (auto sentence = sign_in_sentence(agent, facts.auth)) health.remediation.push_back(std::move(*sentence));
    // The version sentence is reported twice, in its own field and among the remediations. It is
    // advice only and does not enter into `engine_ready`.
    health.version_warning = version_sentence(agent, facts.install->version);
    if (health.version_warning) health.remediation.push_back(*health.version_warning);
  }

  // `probe_failed` is true only when the probe holds a value, which makes the dereference valid.
  if (probe_failed(facts.automation_probe)) health.remediation.push_back(facts.automation_probe->message);
  if (probe_failed(facts.engine_probe)) health.remediation.push_back(facts.engine_probe->message);
  health.automation_probe = facts.automation_probe;
  health.engine_probe = facts.engine_probe;

  const capability::ProviderProfile& profile = health.profile;
  // Every condition must hold. Comparing the optional with true makes an unknown sign-in count as
  // not ready, whereas an engine probe that was not run does not block. A signed-in agent with a
  // suitable profile can therefore be ready even when `check` was called without probing.
  health.engine_ready = profile.engine_driver && engine_maturity_usable(profile.maturity.engine) &&
                        health.installed && profile.capabilities.can_run_headless &&
                        health.authenticated == true && profile.capabilities.can_receive_handoff_context &&
                        !probe_failed(facts.engine_probe);
  return health;
}

Probe confirm_driver_flags(const ProviderDriver& driver, const fs::path& executable, const fs::path& working_folder,
                           const std::atomic<bool>& cancel) {
  const std::string agent = agent_id(driver.agent());
  // Fixed once before the loop, so a slow help command leaves less time for those after it: if the
  // first takes 15 s, the rest share about 5 s.
  const auto deadline = std::chrono::steady_clock::now() + kHelpBudget;
  for (const HelpRequirement& requirement : driver.required_help()) {
    auto help = automations::provider_capability::capture(executable, working_folder, requirement.args, cancel,
                                                          deadline);
    if (!help) {
      // The first unreadable help text ends the check, because its options can be neither
      // confirmed nor ruled out. The cause is kept in the message.
      return Probe{false, agent + " `" + joined(requirement.args) + "` could not be read: " + help.error().message()};
    }
    // Stops at the first gap, so the message names one option even if several are missing. A
    // required value is named too, as in "`--sandbox` workspace-write".
    if (auto flag = missing_flag(*help, requirement.flags)) {
      std::string named = "`" + flag->option + "`";
      if (flag->value) named += " " + *flag->value;
      return Probe{false, "Installed " + agent + " does not declare " + named + " that engine turns need; update " +
                              agent + "."};
    }
  }
  return Probe{true, agent + " declares every flag engine turns use."};
}

ProviderHealth check(AgentName agent, bool probe) {
  Facts facts;
  facts.install = adapters::install::detect_capped(agent, std::nullopt);
  // The sign-in query needs the detected install. Without one, `auth` stays empty and `assess`
  // asks for the installation alone.
  if (facts.install) facts.auth = adapters::auth::auth_status_within(agent, *facts.install, kSignInLimit);
  const fs::path folder = probe_folder();
  // The probes require a cancel flag, but this call offers its caller no way to cancel; the flag
  // stays false throughout.
  const std::atomic<bool> never_cancelled{false};
  if (facts.install && probe) {
    const auto checked =
        automations::provider_capability::inspect(agent, facts.install->path, folder, never_cancelled);
    facts.automation_probe = Probe{checked.supported, checked.summary};
    // Run after the automation check and independent of its result, so a report can carry both
    // failures.
    facts.engine_probe = engine_probe(agent, facts.install->path, folder, never_cancelled);
  }
  return assess(agent, facts);
}

void to_json(nlohmann::ordered_json& out, const Probe& probe) {
  out = nlohmann::ordered_json::object();
  out["ok"] = probe.ok;
  out["message"] = probe.message;
}

// `ordered_json` keeps insertion order, so the order of these statements is the order of the keys
// in the output. Moving a line changes the report's layout.
void to_json(nlohmann::ordered_json& out, const ProviderHealth& health) {
  out = nlohmann::ordered_json::object();
  model::to_json(out["agent"], health.agent);
  out["installed"] = health.installed;
  put_optional(out, "binary_path", health.binary_path);
  put_optional(out, "version", health.version);
  put_optional(out, "version_warning", health.version_warning);
  put_optional(out, "authenticated", health.authenticated);
  put_optional(out, "auth_detail", health.auth_detail);
  put_optional(out, "automation_probe", health.automation_probe);
  put_optional(out, "engine_probe", health.engine_probe);
  capability::to_json(out["profile"], health.profile);
  out["engine_ready"] = health.engine_ready;
  out["remediation"] = health.remediation;
}

}  // namespace corvandel::provider_driver::health
