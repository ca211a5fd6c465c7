/*
 * Decides which environment variables a child process gets, in two opposite ways. restrict and
 * restrict_scheduler empty the command's environment and add back the allowed names through
 * keep_only, while scrub keeps it and removes what blocked rejects. Both walk this process's
 * environment and compare names without regard to ASCII case. A name is judged in its text form,
 * but the raw name is what reaches the command.
 */
#include "core/base/child_env/child_env.h"

#include <algorithm>
#include <array>

#include "core/base/auth/keys.h"
#include "core/base/child_env/scrub.h"
#include "core/base/util/text.h"

namespace corvandel::child_env {

namespace {

constexpr std::array<std::string_view, 37> kBaseAllowList = {
    "PATH",          "HOME",           "USER",          "LOGNAME",
    "SHELL",         "TMPDIR",         "TMP",           "TEMP",
    "LANG",          "LC_ALL",         "LC_CTYPE",      "LC_MESSAGES",
    "TERM",          "TZ",             "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "SSL_CERT_FILE",
    "SSL_CERT_DIR",  "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "NIX_SSL_CERT_FILE",
    "HTTP_PROXY",    "HTTPS_PROXY",    "NO_PROXY",      "ALL_PROXY",
    "http_proxy",    "https_proxy",    "no_proxy",      "all_proxy",
    "SYSTEMROOT",    "WINDIR",         "COMSPEC",       "PATHEXT",
    "NO_COLOR",
};

constexpr std::array<std::string_view, 4> kGitHubTokenNames = {
    "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"};

constexpr std::array<std::string_view, 23> kProviderVariables = {
    "ANTHROPIC_API_KEY",   "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "CLAUDE_CONFIG_DIR",   "OPENAI_API_KEY",       "NEBIUS_API_KEY",
    "KILO_API_KEY",        "OPENAI_BASE_URL",      "OPENAI_ORG_ID",
    "CODEX_HOME",          "GEMINI_API_KEY",       "GOOGLE_API_KEY",
    "GOOGLE_GENAI_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS", "XAI_API_KEY",
    "GROK_API_KEY",        "COPILOT_GITHUB_TOKEN", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",  "AWS_REGION",
    "AWS_DEFAULT_REGION",  "AWS_PROFILE",
};

// These are searched for anywhere in an upper-cased name, so a new marker must be upper case.
// "db_password_file" matches through PASSWORD; "SSH_KEY_PATH" does not match, since KEY alone is
// not a marker.
constexpr std::array<std::string_view, 9> kSecretMarkers = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY", "PRIVATE_KEY", "DSN"};

constexpr std::string_view kOwnPrefix = "CORVANDEL_";
constexpr std::string_view kMcpToken = "CORVANDEL_MCP_TOKEN";

bool same_name(std::string_view a, std::string_view b) {
  return util::ascii_upper(a) == util::ascii_upper(b);
}

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return same_name(entry, name); });
}

bool contains_marker(std::string_view upper) {
  return std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                     [&](std::string_view marker) { return upper.find(marker) != std::string_view::npos; });
}

// Names are judged as text; invalid UTF-8 compares in its replaced form.
std::string name_text(const std::string& raw) { return util::lossy_utf8(raw); }

// Names on the three lists pass as they are, including GitHub tokens and provider keys. The
// program's own variables pass by prefix unless they look secret: CORVANDEL_LOG passes,
// CORVANDEL_API_KEY does not.
bool scheduler_allows(std::string_view name) {
  if (listed(kBaseAllowList, name)) return true;
  if (listed(kGitHubTokenNames, name) || same_name(name, "SSH_AUTH_SOCK")) return true;
  if (listed(kProviderVariables, name)) return true;
  if (util::ascii_upper(name).starts_with(kOwnPrefix)) {
    return !is_corvandel_secret(name) && !same_name(name, kMcpToken);
  }
  return false;
}

bool is_access_key_value(const std::string& value) {
  // Keys are plain ASCII, so a value with invalid UTF-8 cannot be one. Trimming lets a key with a
  // trailing newline still be recognised, but the rest of the value must be the key and nothing
  // else.
  if (!util::is_valid_utf8(value)) return false;
  return auth::keys::parse(util::trim_unicode(value)).has_value();
}

// The first test holds at every level, and a key value is blocked under any name. The others add
// up with depth: at GitHubTokens, GH_TOKEN and the program's own secrets are blocked, while
// OPENAI_API_KEY is blocked only at AllSecrets.
bool blocked(ScrubLevel level, std::string_view name, const std::string& value) {
  if (same_name(name, kMcpToken) || is_access_key_value(value)) return true;
  const int depth = static_cast<int>(level);
  if (depth >= static_cast<int>(ScrubLevel::CorvandelSecrets) && is_corvandel_secret(name)) return true;
  if (depth >= static_cast<int>(ScrubLevel::GitHubTokens) && listed(kGitHubTokenNames, name)) return true;
  if (depth >= static_cast<int>(ScrubLevel::AllSecrets) && looks_secret(name)) return true;
  return false;
}

template <class Allowed>
util::Command& keep_only(util::Command& command, Allowed allowed) {
  // Clearing must come first, or it would drop the variables added below. Variables a caller wants
  // to set itself belong after this call.
  command.env_clear();
  for (auto& [name, value] : util::environment_vars()) {
    if (allowed(name_text(name))) command.env(name, value);
  }
  return command;
}

}  // namespace

bool looks_secret(std::string_view name) { return contains_marker(util::ascii_upper(name)); }

bool is_corvandel_secret(std::string_view name) {
  const std::string upper = util::ascii_upper(name);
  // For the program's own names a bare KEY is enough: CORVANDEL_SIGNING_KEY counts here, although
  // looks_secret finds no marker in it.
  return upper.size() >= kOwnPrefix.size() && upper.starts_with(kOwnPrefix) &&
         (upper.find("KEY") != std::string::npos || contains_marker(upper));
}

util::Command& restrict(util::Command& command, const std::vector<std::string>& extra_names) {
  // The extra names can only widen the base list. A listed name that this process does not have is
  // not set in the child either.
  return keep_only(command, [&](const std::string& name) {
    return listed(kBaseAllowList, name) || listed(extra_names, name);
  });
}

util::Command& restrict_scheduler(util::Command& command) {
  return keep_only(command, [](const std::string& name) { return scheduler_allows(name); });
}

util::Command& scrub(util::Command& command, ScrubLevel level) {
  // The names and values judged are those of this process; the variables set on the command itself
  // are not looked at.
  for (auto& [name, value] : util::environment_vars()) {
    if (blocked(level, name_text(name), value)) command.env_remove(name);
  }
  return command;
}

}  // namespace corvandel::child_env
