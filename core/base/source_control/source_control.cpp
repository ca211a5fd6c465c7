#include "core/base/source_control/source_control.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/util/paths.h"

namespace corvandel::source_control {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kOpenTimeoutSecs = 10;

// PATH first (the desktop runs with the login shell's PATH already merged
// in), then Debian's own git.
std::optional<fs::path> find_git() {
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    if (auto found = util::search_path_list("git", path)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(*found, ec);
      return ec ? *found : absolute;
    }
  }
  if (util::executable("/usr/bin/git")) return fs::path("/usr/bin/git");
  return std::nullopt;
}

}  // namespace

Result<Repository> Repository::open(const fs::path& folder) {
  if (folder.empty() || !folder.has_relative_path()) return fail("Choose a project first");
  fs::path root = TRY_CONTEXT(util::canonical(folder), "Project folder is unavailable");
  std::optional<fs::path> git = find_git();
  if (!git) return fail("Install Git to use source control");
  Repository repository(root, std::move(*git));
  auto top = TRY(TRY(repository.run_git({"rev-parse", "--show-toplevel"}, kOpenTimeoutSecs)).checked());
  const std::string reported = top.text();
  if (TRY(util::canonical(reported)) != root) {
    return fail("Open the repository root in a project window to manage its changes: " + reported);
  }
  return repository;
}

Result<workspace_process::ProcessOutput> Repository::run_git(const std::vector<std::string>& args,
                                                             unsigned timeout_secs) const {
  util::Command command = workspace_process::command(git_.string(), root_);
  command.args({"--no-pager", "--literal-pathspecs", "-c", "color.ui=false", "-c", "core.quotepath=false", "-c",
                "core.fsmonitor=false"});
  command.args(args);
  return workspace_process::run(std::move(command), std::chrono::seconds(timeout_secs), kGitOutputCap);
}

}  // namespace corvandel::source_control
