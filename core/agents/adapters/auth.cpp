/*
 * Estimates whether an agent tool is signed in, as yes, no or unknown with a short explanation.
 * One switch picks the method for the agent: run the tool's own status command under a time limit,
 * look for a credential variable, or look at its configuration folder. A credential that is merely
 * found gives unknown and not yes, since nothing here tests whether it works; a yes comes only
 * from what Claude's or Codex's command reports. Failures to run, read or parse also end in a
 * status, so callers have no separate error to handle.
 */
#include "core/agents/adapters/auth.h"

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/discovery/discovery.h"
#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::auth {

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using namespace std::chrono_literals;

constexpr auto kDefaultLimit = 10s;
constexpr size_t kGooseDetailBytes = 80;

constexpr const char* kEnvCredentialPresent = "environment credential present (validity unverified)";

// Status commands see the base environment plus the variables through
// which the agent tools take their credentials and endpoints.
const std::vector<std::string>& credential_pass_through() {
  // Built once and kept until the process ends, so the returned reference stays valid.
  static const std::vector<std::string> names = {
      "ANTHROPIC_API_KEY",     "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
      "CLAUDE_CONFIG_DIR",     "OPENAI_API_KEY",       "NEBIUS_API_KEY",
      "KILO_API_KEY",          "OPENAI_BASE_URL",      "OPENAI_ORG_ID",
      "CODEX_HOME",            "GEMINI_API_KEY",       "GOOGLE_API_KEY",
      "GOOGLE_GENAI_API_KEY",  "GOOGLE_APPLICATION_CREDENTIALS",
      "XAI_API_KEY",           "GROK_API_KEY",         "COPILOT_GITHUB_TOKEN",
      "AWS_ACCESS_KEY_ID",     "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
      "AWS_REGION",            "AWS_DEFAULT_REGION",   "AWS_PROFILE",
  };
  return names;
}

// An empty optional stands for undecided and differs from false, so callers must test for a value
// before reading it.
AuthStatus unknown(std::string detail) { return {std::nullopt, std::move(detail)}; }
AuthStatus signed_in(std::string detail) { return {true, std::move(detail)}; }
AuthStatus signed_out(std::string detail) { return {false, std::move(detail)}; }

Result<util::CommandOutput> run_status(const model::AgentInstall& install, std::vector<std::string> args,
                                       std::chrono::nanoseconds limit) {
  // The command is the install's own path, so the answer concerns that install and not another
  // copy found through PATH.
  std::vector<std::string> argv{util::path_text(install.path)};
  argv.insert(argv.end(), args.begin(), args.end());
  return util::run_in_inner(argv, std::nullopt, limit, credential_pass_through());
}

AuthStatus claude_status(const model::AgentInstall& install, std::chrono::nanoseconds limit) {
  auto output = run_status(install, {"auth", "status"}, limit);
  if (!output) return unknown("auth status unparseable");
  auto document = util::parse_strict(output->out);
  if (!document) return unknown("auth status unparseable");
  if (document->is_object()) {
    // Once the output parses, the answer is yes or no: a missing, false or non-boolean member
    // counts as signed out, and so does a document that is not an object. The exit code plays no
    // part.
    auto member = document->find("loggedIn");
    if (member != document->end() && member->is_boolean() && member->get<bool>()) return signed_in("logged in");
  }
  return signed_out("not logged in");
}

AuthStatus codex_status(const model::AgentInstall& install, std::chrono::nanoseconds limit) {
  auto output = run_status(install, {"login", "status"}, limit);
  // Both streams are searched, so it does not matter which one the tool writes to. A command that
  // could not run leaves an empty text and ends as unknown.
  const std::string text = util::ascii_lower(output ? output->err + output->out : std::string());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("logged in using") != std::string_view::npos) return signed_in("logged in");
    // Without a further newline `end` is the text's size, so this moves past it and stops the
    // loop: for 13 bytes `start` becomes 14.
    start = end + 1;
  }
  if (text.find("not logged in") != std::string::npos) return signed_out("not logged in");
  return unknown("auth status unavailable");
}

AuthStatus goose_status(const model::AgentInstall& install, std::chrono::nanoseconds limit) {
  auto output = run_status(install, {"info"}, limit);
  if (!output) return signed_out(output.error().message());
  // Error output is put first, so it is what survives the cut.
  if (output->code != 0) return signed_out(util::truncate(output->err + output->out, kGooseDetailBytes));
  return unknown("configured, keyring-held");
}

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

AuthStatus agy_status(const model::AgentInstall& install) {
  if (!has_metadata(install.config_dir / "settings.json")) return signed_out("never logged in");
  return unknown("keyring-held OAuth (unverifiable without a probe run)");
}

bool has_any_entry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable folder sets `ec` and counts as empty, without an exception.
  return !ec && it != fs::directory_iterator();
}

AuthStatus copilot_status(const model::AgentInstall& install) {
  for (const char* name : {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) {
    // Set at all counts, even empty: the tool itself decides what it means.
    if (util::env_var(name)) return unknown("token environment variable set (validity unverified)");
  }
  if (has_any_entry(install.config_dir)) return unknown("config directory populated (login likely)");
  return signed_out("no token environment variable and empty config directory");
}

AuthStatus env_or_json(const std::vector<std::string>& names, const fs::path& auth_json) {
  // The environment is asked first; when it has a credential, the file is not opened.
  if (env_credential(names)) return unknown(kEnvCredentialPresent);
  return json_auth(auth_json, false);
}

// The whole file, when it is a regular file of a credentials file's size
// and valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto read = util::read_file(path, util::kSmallFileLimit);
  if (!read || !*read || !util::is_valid_utf8((*read)->bytes)) return std::nullopt;
  return std::move((*read)->bytes);
}

}  // namespace

std::optional<std::string> env_credential(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto value = util::env_var(name);
    // A value of white space alone counts as unset and the search goes on. The variable's name is
    // returned, which keeps the secret itself out of the result.
    if (value && !util::trim_unicode(util::lossy_utf8(*value)).empty()) return name;
  }
  return std::nullopt;
}

AuthStatus json_auth(const fs::path& path, bool env_hint) {
  auto text = read_text(path);
  if (!text) {
    // With `env_hint` a missing file proves nothing, because keys in the environment could serve
    // instead, so the answer is unknown and not signed out.
    return env_hint ? unknown("no auth.json (environment keys may still work)") : signed_out("no auth.json");
  }
  auto document = util::parse_strict(*text);
  if (!document || !document->is_object()) return unknown("auth.json unreadable");
  // `{}` means signed out, while an object with at least one member counts as saved credentials,
  // whatever the member holds.
  if (document->empty()) return signed_out("no saved credentials");
  return unknown("saved credentials present (validity unverified)");
}

AuthStatus auth_status(AgentName agent, const model::AgentInstall& install) {
  return auth_status_within(agent, install, kDefaultLimit);
}

// `limit` matters to Claude, Codex and Goose, whose status commands are run. The other agents are
// answered from the environment, from files or with a fixed text.
AuthStatus auth_status_within(AgentName agent, const model::AgentInstall& install, std::chrono::nanoseconds limit) {
  switch (agent) {
    case AgentName::Claude:
      // Checked before the command, so a key in the environment saves starting a process.
      if (env_credential({"ANTHROPIC_API_KEY"})) return unknown(kEnvCredentialPresent);
      return claude_status(install, limit);
    case AgentName::Codex:
      return codex_status(install, limit);
    case AgentName::OpenCode:
      return env_or_json({"NEBIUS_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}, install.config_dir / "auth.json");
    case AgentName::Agy:
      return agy_status(install);
    case AgentName::Pi:
      return json_auth(install.config_dir / "auth.json", true);
    case AgentName::Goose:
      return goose_status(install, limit);
    case AgentName::Copilot:
      return copilot_status(install);
    case AgentName::Kilo:
      return env_or_json({"KILO_API_KEY"}, install.config_dir / "auth.json");
    case AgentName::Muse:
    case AgentName::Kimi:
    case AgentName::Grok:
      return unknown("login validity unverified; open " + std::string(model::id(agent)) +
                     " to check native authentication");
    case AgentName::Hermes:
      return unknown("remote Hermes lane; run `corvandel hermes test` to check connectivity");
  }
  // Reached by a value that matches no enumerator. Having no default case lets the compiler warn
  // when an agent is added without one here.
  return unknown("auth status unavailable");
}

}  // namespace corvandel::adapters::auth
