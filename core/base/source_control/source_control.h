// The one handle through which the program runs git on a project: opened on
// the repository's top-level folder, it runs git there with fixed leading
// options, a time limit and an output cap. The quality gate uses it now;
// the machine endpoint's git operations join it when they land.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::source_control {

// Every git stream is capped at 2 MiB.
inline constexpr size_t kGitOutputCap = 2 * 1024 * 1024;

class Repository {
 public:
  // The folder must be the top level of its git working tree. Fails with
  // "Choose a project first" (empty or the file-system root), "Project
  // folder is unavailable" (cannot be canonicalised), "Install Git to use
  // source control", git's own failure, or "Open the repository root in a
  // project window to manage its changes: <top level>".
  [[nodiscard]] static Result<Repository> open(const std::filesystem::path& folder);

  // Canonical top-level folder.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& git_executable() const { return git_; }

  // Runs git in the root without prompts, pager, colour, quoting of paths,
  // fsmonitor or pathspec magic. The exit status is not checked (see
  // ProcessOutput::checked). Fails with "Workspace command timed out after N
  // seconds. Refresh to inspect its resulting state", "Could not start
  // workspace command" or the output cap's message.
  [[nodiscard]] Result<workspace_process::ProcessOutput> run_git(const std::vector<std::string>& args,
                                                                 unsigned timeout_secs) const;

 private:
  Repository(std::filesystem::path root, std::filesystem::path git) : root_(std::move(root)), git_(std::move(git)) {}
  std::filesystem::path root_;
  std::filesystem::path git_;
};

}  // namespace corvandel::source_control
