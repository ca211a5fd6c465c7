// Gathering the troubleshooting report's facts. Every probe that cannot
// run, fails or runs too long becomes an absent value.
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/install.h"
#include "core/agents/discovery/discovery.h"
#include "core/agents/discovery/git.h"
#include "core/base/util/env.h"
#include "core/base/util/text.h"
#include "core/base/util/words.h"
#include "core/setup/diagnostics/diagnostics_internal.h"
#include "core/setup/diagnostics/login_shell.h"
#include "core/setup/diagnostics/platform.h"
#include "core/setup/diagnostics/report.h"

namespace corvandel::diagnostics {

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using namespace std::chrono_literals;

// Each limit applies to a single probe, not to the whole report, so probes that run one after
// another can add up.
constexpr auto kLoginShellLimit = 5s;
constexpr auto kToolLimit = 5s;
constexpr auto kSignInLimit = 10s;

// Only the base environment: tool probes need no credentials.
const std::vector<std::string> kNoExtraVariables;

bool starts_with_digit(std::string_view word) { return !word.empty() && word[0] >= '0' && word[0] <= '9'; }

// The first word that begins with a digit is taken whole: "cargo 1.80.0 (abc 2024-07-21)" gives
// "1.80.0". Output without such a word counts as no version.
std::optional<std::string> first_version_word(std::string_view text) {
  for (std::string_view word : util::split_whitespace(text)) {
    if (starts_with_digit(word)) return std::string(word);
  }
  return std::nullopt;
}

ToolchainRow row(std::string tool, std::optional<std::string> version, std::string fix) {
  // Read before `version` is moved into the row; the row is ok exactly when a version was found.
  const bool ok = version.has_value();
  return ToolchainRow{std::move(tool), std::move(version), std::move(fix), ok};
}

// What a probe command printed (standard output, then standard error) when
// it ran within the limit and succeeded.
std::optional<std::string> probe_output(const std::vector<std::string>& argv) {
  auto output = util::run_in_inner(argv, std::nullopt, kToolLimit, kNoExtraVariables);
  // A command that gave no result and one that exited with an error look the same to callers.
  if (!output || output->code != 0) return std::nullopt;
  return output->out + output->err;
}

// Bun's word may carry its own "v" ("v1.1.30"), which the digit rule alone
// would pass over and report bun as missing.
ToolchainRow bun_row() {
  std::optional<std::string> version;
  if (auto printed = probe_output({"bun", "--version"})) {
    for (std::string_view word : util::split_whitespace(*printed)) {
      // A lone "v" is left as it is, because the rest is empty and starts_with_digit accepts that.
      // The prefix is put back below, so "1.1.30" and "v1.1.30" both show as "v1.1.30".
      if (word.starts_with('v') && starts_with_digit(word.substr(1))) word.remove_prefix(1);
      if (!starts_with_digit(word)) continue;
      version = "v" + std::string(word);
      break;
    }
  }
  return row("bun", std::move(version), "see https://bun.sh/docs/installation");
}

ToolchainRow rust_row() {
  std::optional<std::string> cargo = probe_version({"cargo", "--version"});
  std::optional<std::string> rustc = probe_version({"rustc", "--version"});
  std::optional<std::string> version;
  // With both tools the row reads "1.80.0 / 1.80.0". With one it shows that version alone and
  // still counts as ok; only when both are absent does the row have no version.
  if (cargo && rustc) {
    version = *cargo + " / " + *rustc;
  } else {
    version = cargo ? cargo : rustc;
  }
  return row("rust (cargo/rustc)", std::move(version), "see https://rustup.rs");
}

ToolchainRow developer_tools_row() {
  platform::DeveloperTools tools = platform::developer_tools();
  return row(std::move(tools.tool), probe_version(tools.probe), std::move(tools.fix));
}

// Keeps a check without an answer apart from a definite no.
AuthState auth_state(const std::optional<bool>& authenticated) {
  if (!authenticated) return AuthState::Unknown;
  return *authenticated ? AuthState::SignedIn : AuthState::NotSignedIn;
}

// Sets only the agent and the detail text; the other fields keep the defaults of AgentRow.
AgentRow absent_row(AgentName agent) {
  AgentRow row;
  row.agent = agent;
  row.auth_detail = "not installed";
  return row;
}

// Runs on a worker thread or, as a fallback, on the caller's. Only the sign-in check is given a
// time limit here; when no session is found, that field is left untouched.
AgentRow installed_row(AgentName agent, const model::AgentInstall& install, const fs::path& project) {
  const adapters::auth::AuthStatus status = adapters::auth::auth_status_within(agent, install, kSignInLimit);
  AgentRow row;
  row.agent = agent;
  row.installed = true;
  row.version = install.version;
  row.auth = auth_state(status.authenticated);
  row.auth_detail = status.detail;
  row.summary = util::install_summary(install);
  if (auto session = adapters::latest_session(agent, install, project)) {
    row.session = session->id + " (" + util::fmt_age(session->updated_at) + ")";
  }
  return row;
}

// The sign-in checks and session lookups of different agents share
// nothing, so they too run side by side; a thread that cannot be had runs
// its agent here instead.
std::vector<AgentRow> finish_rows(const std::vector<adapters::install::Detected>& detected, const fs::path& project) {
  // Holds one future per detected agent, in the order of `detected`, so the rows come out in that
  // order whichever thread finishes first.
  std::vector<std::future<AgentRow>> pending;
  pending.reserve(detected.size());
  for (const adapters::install::Detected& found : detected) {
    if (!found.install) {
      // An absent agent needs no thread, but its finished row goes through a future as well to
      // keep its place in the list.
      std::promise<AgentRow> ready;
      ready.set_value(absent_row(found.agent));
      pending.push_back(ready.get_future());
      continue;
    }
    try {
      // `found` refers to the vector's element, so it stays valid after this turn of the loop. The
      // launch policy demands a real thread, and std::async throws system_error when it cannot
      // start one.
      pending.push_back(std::async(std::launch::async, [&found, &project] {
        return installed_row(found.agent, *found.install, project);
      }));
    } catch (const std::system_error&) {
      std::promise<AgentRow> inline_row;
      inline_row.set_value(installed_row(found.agent, *found.install, project));
      pending.push_back(inline_row.get_future());
    }
  }
  std::vector<AgentRow> rows;
  rows.reserve(pending.size());
  // Waits for each row in turn. If get() rethrows a worker's exception, destroying the remaining
  // async futures still waits for their threads, so none outlives the references it captured.
  for (auto& row : pending) rows.push_back(row.get());
  return rows;
}

// On a detached HEAD git prints "HEAD", which is returned as the branch name. A failed command, as
// in a repository without commits, gives none.
std::optional<std::string> git_branch(const fs::path& project) {
  auto output = util::git_output(project, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!output || output->code != 0) return std::nullopt;
  std::string_view branch = util::trim_unicode(output->out);
  if (branch.empty()) return std::nullopt;
  return std::string(branch);
}

// One row per agent in AgentName order; the agents are found side by side.
std::vector<AgentRow> agent_rows(const fs::path& project) {
  // The temporary list lives until finish_rows returns, which covers the threads that refer to its
  // elements.
  return finish_rows(adapters::install::detect_all(), project);
}

}  // namespace

std::optional<std::string> probe_version(const std::vector<std::string>& argv) {
  auto printed = probe_output(argv);
  if (!printed) return std::nullopt;
  return first_version_word(*printed);
}

std::vector<ToolchainRow> toolchain_rows() { return {bun_row(), rust_row(), developer_tools_row()}; }

Gitignored corvandel_dir_gitignored(const fs::path& project) {
  auto inside = util::git_output(project, {"rev-parse", "--is-inside-work-tree"});
  // Must come before the ignore check, whose failure outside a work tree would otherwise read as a
  // plain No.
  if (!inside || inside->code != 0 || util::trim_unicode(inside->out) != "true") return Gitignored::NotApplicable;
  // Asks about a file inside the directory, so a pattern for the directory and one for the file
  // both count. git exits with 0 when the path is ignored, and the path need not exist.
  auto ignored = util::git_output(project, {"check-ignore", "--quiet", "--", ".corvandel/handoff.md"});
  if (!ignored) return Gitignored::No;
  return ignored->code == 0 ? Gitignored::Yes : Gitignored::No;
}

// Fills the report step by step on the calling thread; only the agent rows use threads of their
// own. `path` and `login_path` must be set before the comparison that reads both.
Report collect(const fs::path& project) {
  Report report;
  const std::optional<std::string> path = util::env_var("PATH");
  // A PATH that is unset or not valid UTF-8 becomes empty text, whereas SHELL below is converted
  // with losses and falls back to /bin/zsh only when unset.
  report.path = path && util::is_valid_utf8(*path) ? *path : std::string();
  report.login_path = login_shell_path(kLoginShellLimit);
  if (report.login_path) report.missing_from_path = missing_from_current(*report.login_path, report.path);
  report.version = std::string(kProgramVersion);
  report.os = platform::system_name();
  report.arch = platform::architecture();
  const std::optional<std::string> shell = util::env_var("SHELL");
  report.shell = shell ? util::lossy_utf8(*shell) : std::string("/bin/zsh");
  report.toolchain = toolchain_rows();
  report.agents = agent_rows(project);
  report.workspace = project;
  report.git_branch = git_branch(project);
  report.corvandel_dir_gitignored = corvandel_dir_gitignored(project);
  return report;
}

}  // namespace corvandel::diagnostics
