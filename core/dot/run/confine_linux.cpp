// Test runs an agent asks for, inside bubblewrap: the agent names the
// command, so whatever it runs (a build's -o, a makefile, a NODE_OPTIONS
// hook) must not reach past the project.
#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/agents/discovery/discovery.h"
#include "core/agents/runner/runner.h"
#include "core/base/child_env/child_env.h"
#include "core/base/source_control/read_only.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/run/run.h"
#include "core/dot/run/run_internal.h"

namespace corvandel::dot::run {

namespace {

namespace fs = std::filesystem;
namespace runner = automations::runner;

// Caches in the user's cache folder, made when missing as each tool makes
// its own there on first use (go refuses to build without one).
constexpr std::array<std::string_view, 7> kCacheFolderCaches = {"go-build", "pip",  "yarn",    "pnpm",
                                                                "deno",     "zig",  "node-gyp"};
// Caches elsewhere in the home, writable only when present. Never a whole
// tool folder: ~/.gradle, for one, also holds start-up scripts.
constexpr std::array<std::string_view, 7> kHomeCaches = {".npm",           ".m2/repository",  ".gradle/caches",
                                                         ".gradle/wrapper", ".nuget/packages", ".pub-cache",
                                                         ".bun/install/cache"};
// Where the user's toolchains and their caches are: folders, never keys,
// and the tools need them beyond the base list.
const std::vector<std::string> kToolchainVariables = {"GOPATH",    "GOROOT",     "GOCACHE",    "GOMODCACHE", "CARGO_HOME",
                                                      "RUSTUP_HOME", "JAVA_HOME", "PYENV_ROOT", "VIRTUAL_ENV"};

constexpr std::chrono::seconds kStartCheckLimit{60};
constexpr std::chrono::seconds kGitLimit{10};
constexpr std::string_view kConfinedBy = "Test runs for agents are confined with bubblewrap, ";
constexpr std::string_view kTestsNotRun = "; the tests did not run";

enum class Mount {
  Hidden,    // an empty folder in its place
  Writable,  // a writable bind of the folder
  ReadOnly,  // a read-only bind, over a place otherwise writable
};

struct SandboxMount {
  Mount kind = Mount::Hidden;
  fs::path path;
};

std::optional<fs::path> absolute_variable(std::string_view name) {
  std::optional<std::string> value = util::env_var(name);
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

// The folder with its links resolved, when it is one.
std::optional<fs::path> existing_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  Result<fs::path> resolved = util::canonical(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::vector<fs::path> tool_caches(const fs::path& home) {
  const fs::path cache_home = absolute_variable("XDG_CACHE_HOME").value_or(home / ".cache");
  std::vector<fs::path> caches;
  for (std::string_view name : kCacheFolderCaches) {
    const fs::path folder = name == "go-build" ? absolute_variable("GOCACHE").value_or(cache_home / name)
                                               : cache_home / name;
    (void)util::create_private_directories(folder);
    caches.push_back(folder);
  }
  for (std::string_view name : kHomeCaches) caches.push_back(home / name);
  const fs::path cargo_home = absolute_variable("CARGO_HOME").value_or(home / ".cargo");
  caches.push_back(cargo_home / "registry");
  caches.push_back(cargo_home / "git");
  // Go keeps modules under the first folder of GOPATH.
  std::optional<fs::path> gopath = absolute_variable("GOPATH");
  if (gopath) gopath = fs::path(gopath->native().substr(0, gopath->native().find(':')));
  caches.push_back(absolute_variable("GOMODCACHE").value_or(gopath.value_or(home / "go") / "pkg" / "mod"));
  return caches;
}

// The project's ".git" (a folder, or a worktree's file naming one) and the
// git folders git itself reports, those of them inside the project. The
// program's own git runs there later, unconfined: a hook, a filter or a
// ".git" file pointed elsewhere would run what the test run wrote.
std::vector<fs::path> git_places(const fs::path& folder) {
  std::vector<fs::path> places = {folder / ".git"};
  auto reported = source_control::read_git("git", folder, {"rev-parse", "--absolute-git-dir", "--git-common-dir"},
                                       kGitLimit, source_control::kGitOutputCap);
  if (reported && reported->code == 0) {
    for (std::string_view line : util::split_lines(reported->out)) {
      if (!line.empty()) places.push_back(folder / std::string(line));
    }
  }
  std::vector<fs::path> inside;
  for (const fs::path& place : places) {
    Result<fs::path> resolved = util::canonical(place);
    if (!resolved || !util::is_path_inside(*resolved, folder)) continue;
    if (std::find(inside.begin(), inside.end(), *resolved) == inside.end()) inside.push_back(std::move(*resolved));
  }
  return inside;
}

std::vector<SandboxMount> sandbox_mounts(const fs::path& folder) {
  std::vector<SandboxMount> mounts;
  const auto add = [&](Mount kind, const fs::path& path) {
    if (std::optional<fs::path> found = existing_folder(path)) mounts.push_back({kind, std::move(*found)});
  };
  // The daemon's and the control socket's tokens, and the session bus with
  // what else the desktop session serves: each would start work outside.
  add(Mount::Hidden, util::corvandel_home());
  if (std::optional<fs::path> runtime = absolute_variable("XDG_RUNTIME_DIR")) add(Mount::Hidden, *runtime);
  if (std::optional<fs::path> home = absolute_variable("HOME")) {
    for (const fs::path& cache : tool_caches(*home)) add(Mount::Writable, cache);
  }
  add(Mount::Writable, folder);
  for (fs::path& place : git_places(folder)) mounts.push_back({Mount::ReadOnly, std::move(place)});
  // Outer folders first, so that a folder inside another keeps its own
  // mount: a project under the hidden home stays writable.
  std::stable_sort(mounts.begin(), mounts.end(), [](const SandboxMount& a, const SandboxMount& b) {
    return std::distance(a.path.begin(), a.path.end()) < std::distance(b.path.begin(), b.path.end());
  });
  return mounts;
}

std::vector<std::string> bwrap_arguments(const fs::path& folder, const std::vector<SandboxMount>& mounts,
                                         const std::string& command) {
  // Run by root, bwrap would keep every capability (a remount would undo
  // the read-only binds) and leave the kernel's settings in /proc/sys
  // writable: both are taken away whoever runs it.
  std::vector<std::string> args = {"--cap-drop", "ALL", "--die-with-parent", "--new-session", "--unshare-pid",
                                   "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                   "--ro-bind", "/proc/sys", "/proc/sys",
                                   "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger",
                                   "--tmpfs", "/tmp"};
  for (const SandboxMount& mount : mounts) {
    switch (mount.kind) {
      case Mount::Hidden:
        args.insert(args.end(), {"--tmpfs", mount.path.native()});
        break;
      case Mount::Writable:
        args.insert(args.end(), {"--bind", mount.path.native(), mount.path.native()});
        break;
      case Mount::ReadOnly:
        args.insert(args.end(), {"--ro-bind", mount.path.native(), mount.path.native()});
        break;
    }
  }
  args.insert(args.end(), {"--chdir", folder.native(), "--", "/bin/sh", "-c", command});
  return args;
}

// bwrap in the folder with the allow-listed environment and the settings
// every test run of the program has; /tmp inside is the private one.
util::Command sandbox_command(const fs::path& bwrap, const fs::path& folder, const std::vector<std::string>& args) {
  util::Command command = child(bwrap, folder);
  const std::vector<std::pair<std::string, std::string>> settings = command.explicit_env();
  child_env::restrict(command, kToolchainVariables);
  for (const auto& [name, value] : settings) command.env(name, value);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env(name, "/tmp");
  command.args(args);
  return command;
}

Error not_confined(std::string_view why) {
  return Error::msg(std::string(kConfinedBy) + std::string(why) + std::string(kTestsNotRun));
}

// The same sandbox with an empty command: bwrap's own failure (no user
// namespaces, a mount refused) cannot be told from the tests' once they run.
Result<void> check_sandbox_starts(const fs::path& bwrap, const fs::path& folder,
                                  const std::vector<SandboxMount>& mounts) {
  const std::atomic<bool> never{false};
  const runner::Captured started =
      TRY(runner::run_process_with_input(sandbox_command(bwrap, folder, bwrap_arguments(folder, mounts, ":")),
                                         std::nullopt, kStartCheckLimit, never, runner::no_progress()));
  if (started.clean()) return {};
  std::string reason(util::trim_unicode(runner::scrub(started.err)));
  if (const std::size_t end = reason.find('\n'); end != std::string::npos) reason.resize(end);
  if (reason.empty()) reason = "it ended without saying why";
  return fail(not_confined("which could not start here: " + reason));
}

}  // namespace

Result<TestRun> run_confined_tests(const fs::path& folder, const std::string& command) {
  const std::optional<fs::path> bwrap = util::which("bwrap");
  if (!bwrap) return fail(not_confined("which is not installed here (Debian's package bubblewrap)"));
  const fs::path project = TRY(util::canonical(folder));
  const std::vector<SandboxMount> mounts = sandbox_mounts(project);
  TRY(check_sandbox_starts(*bwrap, project, mounts));
  return run_test_command(sandbox_command(*bwrap, project, bwrap_arguments(project, mounts, command)), command);
}

}  // namespace corvandel::dot::run
