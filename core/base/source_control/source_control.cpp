/*
 * Opens a project folder as a git repository and runs git in it. `candidate` resolves the folder
 * and finds git, `check_top_level` asks git whether the folder is the root of its working tree,
 * and `open` and `open_beside` return a handle when both succeed. Reads go through `run_git`,
 * changes through `run_git_change`, and the checked forms turn a bad exit status into a failure.
 * The free `status` and `line_changes` report a failed opening as an unavailable answer, from
 * which `initialize` learns whether it may run `git init`.
 */
#include "core/base/source_control/source_control.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/source_control/internal.h"
#include "core/base/source_control/read_only.h"
#include "core/base/util/paths.h"
#include "core/base/util/run_together.h"

namespace corvandel::source_control {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kOpenTimeoutSecs = 10;
constexpr unsigned kInitTimeoutSecs = 20;
// Before every subcommand, read or change.
const std::vector<std::string> kFixedOptions = {"--no-pager", "--literal-pathspecs", "-c", "color.ui=false", "-c",
                                                "core.quotepath=false"};

// False for an empty path and for "/", true for "/srv" and for a relative name.
bool has_parent(const fs::path& folder) { return !folder.empty() && folder.has_relative_path(); }

GitStatus unavailable(const fs::path& folder, std::string message) {
  GitStatus status;
  status.available = false;
  // Rests on the wording of git's error: a timeout or a missing git does not offer initialisation.
  // The text is searched before the next line moves it away.
  status.can_initialize = has_parent(folder) && message.find("not a git repository") != std::string::npos;
  status.message = std::move(message);
  return status;
}

}  // namespace

namespace detail {

std::optional<fs::path> find_git() {
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    if (auto found = util::search_path_list("git", path)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(*found, ec);
      // PATH may hold relative entries, and git is started in the project's folder, where a
      // relative result would point elsewhere. If no absolute form can be had, the path is used as
      // found.
      return ec ? *found : absolute;
    }
  }
  if (util::executable("/usr/bin/git")) return fs::path("/usr/bin/git");
  return std::nullopt;
}

}  // namespace detail

Result<Repository> Repository::candidate(const fs::path& folder) {
  if (!has_parent(folder)) return fail("Choose a project first");
  fs::path root = TRY_CONTEXT(util::canonical(folder), "Project folder is unavailable");
  std::optional<fs::path> git = detail::find_git();
  if (!git) return fail("Install Git to use source control");
  return Repository(std::move(root), std::move(*git));
}

Result<void> Repository::check_top_level() const {
  auto top = TRY(checked_git({"rev-parse", "--show-toplevel"}, kOpenTimeoutSecs));
  const std::string reported = top.text();
  // Both sides are canonical, so a symbolic link in git's answer does not matter. For a handle on
  // /work/app/src git reports /work/app, and the open fails naming that folder.
  if (TRY(util::canonical(reported)) != root_) {
    return fail("Open the repository root in a project window to manage its changes: " + reported);
  }
  return {};
}

Result<Repository> Repository::open(const fs::path& folder) {
  Repository repository = TRY(candidate(folder));
  TRY(repository.check_top_level());
  return repository;
}

Result<Repository> Repository::open_beside(const fs::path& folder, const std::function<void(const Repository&)>& read) {
  Repository repository = TRY(candidate(folder));
  Result<void> top_level = fail("the top level was not checked");
  // The jobs share this frame's locals by reference, and each writes its own result. `read` gets a
  // handle whose top level is still being checked.
  util::run_together("git-open", {[&] { top_level = repository.check_top_level(); }, [&] { read(repository); }});
  TRY(std::move(top_level));
  return repository;
}

Result<workspace_process::ProcessOutput> Repository::run_git(const std::vector<std::string>& args,
                                                             unsigned timeout_secs) const {
  const std::chrono::seconds limit(timeout_secs);
  const GitRunner listing = bounded_runner(limit, kGitOutputCap);
  // The filter listing and the read are separate processes with the full limit each, so a read
  // given 15 seconds can take nearly 30.
  util::Command command = TRY(read_git_command(git_, root_, args, kFixedOptions, listing));
  return workspace_process::run(std::move(command), limit, kGitOutputCap);
}

Result<workspace_process::ProcessOutput> Repository::run_git_change(const std::vector<std::string>& args,
                                                                    unsigned timeout_secs) const {
  util::Command command = workspace_process::command(git_.string(), root_);
  command.args(kFixedOptions).args({"-c", "core.fsmonitor=false"}).args(args);
  return workspace_process::run(std::move(command), std::chrono::seconds(timeout_secs), kGitOutputCap);
}

Result<workspace_process::ProcessOutput> Repository::checked_git(const std::vector<std::string>& args,
                                                                 unsigned timeout_secs) const {
  return TRY(run_git(args, timeout_secs)).checked();
}

Result<workspace_process::ProcessOutput> Repository::checked_change(const std::vector<std::string>& args,
                                                                    unsigned timeout_secs) const {
  return TRY(run_git_change(args, timeout_secs)).checked();
}

Result<GitStatus> status(const fs::path& folder) {
  Result<GitStatus> read = fail("the status was not read");
  auto repository = Repository::open_beside(folder, [&](const Repository& opened) { read = opened.status(); });
  // Tested before `read`: in a subfolder of a repository the status itself can succeed while the
  // opening fails, and the opening decides.
  if (!repository) return unavailable(folder, repository.error().message());
  return read;
}

Result<LineChanges> line_changes(const fs::path& folder) {
  Result<LineChanges> read = fail("the changes were not read");
  auto repository = Repository::open_beside(folder, [&](const Repository& opened) { read = opened.line_changes(); });
  if (!repository) return LineChanges{.available = false, .message = repository.error().message(), .files = {}};
  return read;
}

Result<void> initialize(const fs::path& folder) {
  std::error_code ec;
  if (!has_parent(folder) || !fs::is_directory(folder, ec)) return fail("Choose a project first");
  // Read anew at this moment. Inside another repository's working tree the opening fails with the
  // top-level message instead of git's "not a git repository", so no nested repository is made.
  GitStatus current = TRY(source_control::status(folder));
  if (!current.can_initialize) return fail("This folder cannot be initialized here; inspect its current Git status");
  std::optional<fs::path> git = detail::find_git();
  if (!git) return fail("Install Git first");
  // Built without a `Repository`, since none can be opened before the folder is one; "." is the
  // folder the command runs in.
  util::Command command = workspace_process::command(git->string(), folder);
  command.args({"init", "--initial-branch=main", "."});
  auto output = TRY(workspace_process::run(std::move(command), std::chrono::seconds(kInitTimeoutSecs), kGitOutputCap));
  TRY(std::move(output).checked());
  return {};
}

}  // namespace corvandel::source_control
