// The one handle through which the program reads and changes a project's git
// repository: opened on the repository's top-level folder, it runs git there
// with fixed leading options, a time limit and an output cap. Beside it: the
// status of a folder that may not be a repository yet, the parser of git's
// machine-readable status, the display form of remote URLs, the check of
// project-relative paths, and the per-repository mutation lock that every
// mutating operation of this process holds.
//
// Every operation blocks on child processes: callers on the asynchronous
// runtime call it from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/workspace_process/workspace_process.h"

namespace corvandel::source_control {

// Every git stream is capped at 2 MiB.
inline constexpr size_t kGitOutputCap = 2 * 1024 * 1024;
// A status with more changes than this is refused, not truncated.
inline constexpr size_t kMaxChanges = 5000;

// One changed, unmerged or untracked path.
struct GitChange {
  std::string path;  // invalid UTF-8 replaced
  std::optional<std::string> original_path;  // rename or copy source
  std::string index;     // staged status letter, "?" for untracked
  std::string worktree;  // working-tree status letter, "?" for untracked
  bool conflict = false;
  // Both paths were valid UTF-8; only such changes are diffed or staged.
  bool actionable = false;

  bool operator==(const GitChange&) const = default;
};

struct RemoteUrls {
  std::string fetch;  // display form of the first fetch URL
  std::string push;   // display forms of every push URL, joined by "\n"

  bool operator==(const RemoteUrls&) const = default;
};

// A folder's git state for the front end. JSON keys in declaration order:
// root, available, message, canInitialize, branch, head, upstream, ahead,
// behind, changes, branches, remotes, remoteUrls, revision.
struct GitStatus {
  std::optional<std::string> root;
  bool available = true;
  std::optional<std::string> message;
  bool can_initialize = false;
  std::string branch;  // "(detached)" on a detached HEAD
  std::string head;    // "(initial)" before the first commit
  std::optional<std::string> upstream;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::vector<GitChange> changes;
  std::vector<std::string> branches;
  std::vector<std::string> remotes;
  std::map<std::string, RemoteUrls> remote_urls;
  // 16 lower-case hex digits of HEAD, branch, staged content and remote
  // configuration; the same in every process for the same state.
  std::string revision;

  bool operator==(const GitStatus&) const = default;
};

enum class DiffSide { Staged, Working };
enum class NetworkOperation { Fetch, Pull, Push };

struct GitDiff {
  std::string path;  // as requested
  DiffSide side = DiffSide::Working;
  std::string text;  // never empty
};

// A file that differs from HEAD with the lines it adds and removes; no
// counts for a binary file or an untracked one too large to count.
struct LineChange {
  std::string path;  // invalid UTF-8 replaced
  std::optional<std::uint64_t> added;
  std::optional<std::uint64_t> removed;

  bool operator==(const LineChange&) const = default;
};

// JSON: {"available", "message", "files": [{"path", "added", "removed"}]},
// counts null when unknown; a folder with no repository is unavailable, as
// for its status.
struct LineChanges {
  bool available = true;
  std::optional<std::string> message;
  std::vector<LineChange> files;

  bool operator==(const LineChanges&) const = default;
};

// A commit just made: its id and its tree's.
struct Commit {
  std::string id;
  std::string tree;
};

// One entry of `git worktree list`.
struct WorktreeInfo {
  std::string path;
  std::optional<std::string> branch;  // short name; none when detached
  bool locked = false;

  bool operator==(const WorktreeInfo&) const = default;
};

void to_json(nlohmann::ordered_json& out, const GitChange& change);
void to_json(nlohmann::ordered_json& out, const RemoteUrls& urls);
void to_json(nlohmann::ordered_json& out, const GitStatus& status);
void to_json(nlohmann::ordered_json& out, DiffSide side);
void to_json(nlohmann::ordered_json& out, const GitDiff& diff);
void to_json(nlohmann::ordered_json& out, NetworkOperation operation);
void to_json(nlohmann::ordered_json& out, const LineChanges& changes);
// "staged" or "working"; also {"staged":null}.
[[nodiscard]] Result<DiffSide> read_diff_side(const nlohmann::json& value);
// "fetch", "pull" or "push"; also {"pull":null}.
[[nodiscard]] Result<NetworkOperation> read_network_operation(const nlohmann::json& value);

class Repository {
 public:
  // The folder must be the top level of its git working tree. Fails with
  // "Choose a project first" (empty or the file-system root), "Project
  // folder is unavailable" (cannot be canonicalised), "Install Git to use
  // source control", git's own failure, or "Open the repository root in a
  // project window to manage its changes: <top level>".
  [[nodiscard]] static Result<Repository> open(const std::filesystem::path& folder);
  // `open`, with `read` run on the folder's handle beside the top-level
  // check; `read` must only read (it runs before the folder is known to be
  // the top level), and its result counts only when the open succeeds.
  [[nodiscard]] static Result<Repository> open_beside(const std::filesystem::path& folder,
                                                      const std::function<void(const Repository&)>& read);

  // Canonical top-level folder.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& git_executable() const { return git_; }

  // Runs git in the root for a read (see read_only.h), without prompts,
  // pager, colour, quoting of paths or pathspec magic. The exit status is
  // not checked (see ProcessOutput::checked). Fails with "Workspace command
  // timed out after N seconds. Refresh to inspect its resulting state",
  // "Could not start workspace command" or the output cap's message.
  [[nodiscard]] Result<workspace_process::ProcessOutput> run_git(const std::vector<std::string>& args,
                                                                 unsigned timeout_secs) const;
  // The same for a change the user asked for: git's own rules, its hooks
  // and filters included; only fsmonitor stays off.
  [[nodiscard]] Result<workspace_process::ProcessOutput> run_git_change(const std::vector<std::string>& args,
                                                                        unsigned timeout_secs) const;

  // --- reads: no lock -------------------------------------------------------

  // Status, local branches, remotes with their URLs, and the revision token.
  [[nodiscard]] Result<GitStatus> status() const;
  // The revision token of the state that `porcelain`, an output of `git
  // status --porcelain=v2 --branch -z` with any untracked and rename
  // options, shows; the remote configuration is read now.
  [[nodiscard]] Result<std::string> revision_of(std::string_view porcelain) const;
  // What `git diff --cached --raw --no-abbrev --no-renames -z` prints, taken
  // from `porcelain` (as above) when it holds no rename or conflict, else
  // from git.
  [[nodiscard]] Result<std::string> staged_raw(std::string_view porcelain) const;
  // The current actionable change of a project-relative path, else "This
  // file's Git status changed. Refresh and select it again".
  [[nodiscard]] Result<GitChange> change(std::string_view path) const;
  [[nodiscard]] Result<GitDiff> diff(std::string_view path, DiffSide side) const;
  // Every file whose working copy differs from HEAD, staged or not, with
  // its line counts (renames count as a removal and an addition), then the
  // untracked files that are not ignored, each line of theirs added.
  [[nodiscard]] Result<LineChanges> line_changes() const;
  // "Enter a valid branch name" without running git for an empty name, one
  // over 200 bytes, one beginning with "-" or "@" or holding a control
  // character; then git's own reference rules.
  [[nodiscard]] Result<void> validate_branch(std::string_view name) const;
  [[nodiscard]] Result<std::vector<WorktreeInfo>> worktrees() const;
  // The remote names `git remote` lists, in its order.
  [[nodiscard]] Result<std::vector<std::string>> remote_names() const;
  // The fetch URL of a configured remote, as `git remote get-url` gives it.
  [[nodiscard]] Result<std::string> remote_url(const std::string& remote) const;

  // --- mutations: under the repository's mutation lock ---------------------

  [[nodiscard]] Result<void> stage(std::string_view path, bool staged) const;
  // Commits what is staged when the status still has the reviewed
  // revision; the new HEAD commit id.
  [[nodiscard]] Result<std::string> commit(std::string_view message, std::string_view expected_revision) const;
  // The same, but with nothing staged nothing is committed (none), whatever
  // the revision; the new commit comes with its tree.
  [[nodiscard]] Result<std::optional<Commit>> commit_reviewed(std::string_view message,
                                                              std::string_view expected_revision) const;
  // Switches to the branch, creating it when asked.
  [[nodiscard]] Result<void> branch(std::string_view name, bool create) const;
  // Fetch, pull or push with a configured remote when the status still has
  // the reviewed revision; git's output, masked and trimmed.
  [[nodiscard]] Result<std::string> network(NetworkOperation operation, std::string_view remote,
                                            std::string_view expected_revision) const;
  // A new worktree on a new branch at `base` (a full commit id), in a new
  // UUID-named folder inside `storage`; the checkout's path.
  [[nodiscard]] Result<std::filesystem::path> worktree_at(std::string_view branch,
                                                          const std::filesystem::path& storage,
                                                          std::string_view base) const;

 private:
  Repository(std::filesystem::path root, std::filesystem::path git) : root_(std::move(root)), git_(std::move(git)) {}
  // The handle of a folder not yet known to be a top level, and the check
  // that it is one: together they are `open`.
  static Result<Repository> candidate(const std::filesystem::path& folder);
  Result<void> check_top_level() const;
  // The status without untracked files and branches, with the same
  // revision token: what a commit checks.
  Result<GitStatus> tracked_status() const;
  // `git commit` of the index, then the new commit's ids.
  Result<Commit> commit_index(std::string_view message) const;
  Result<workspace_process::ProcessOutput> checked_git(const std::vector<std::string>& args,
                                                       unsigned timeout_secs) const;
  Result<workspace_process::ProcessOutput> checked_change(const std::vector<std::string>& args,
                                                          unsigned timeout_secs) const;
  std::filesystem::path root_;
  std::filesystem::path git_;
};

// The status of a project folder: the repository's status when it opens,
// else the unavailable form (available false, the opening error's text in
// `message`, canInitialize when the folder has a parent and the text holds
// "not a git repository"). Fails only when reading an open repository fails.
[[nodiscard]] Result<GitStatus> status(const std::filesystem::path& folder);
// The changed files of a project folder, unavailable like its status.
[[nodiscard]] Result<LineChanges> line_changes(const std::filesystem::path& folder);

// Makes a folder that may be initialised (see status) a repository whose
// first branch is "main".
[[nodiscard]] Result<void> initialize(const std::filesystem::path& folder);

// Reads the standard output of `git status --porcelain=v2 --branch -z
// --untracked-files=all` into branch, head, upstream, ahead, behind and
// changes; everything else as for an empty repository status.
[[nodiscard]] Result<GitStatus> parse_status(std::string_view output);

// A remote URL as it may be shown: a URL without user name, password,
// query and fragment; otherwise (scp-like form, plain paths) the text after
// the first "@" with secrets masked.
std::string display_remote(std::string_view url);

// A non-empty project-relative path of plain components, none of them
// ".git", without NUL; else "Expected a project-relative Git path".
[[nodiscard]] Result<void> validate_path(std::string_view path);

// The lock of the repository at `root` (its canonical root): every handle
// for one root gets the same lock while any holder keeps it.
std::shared_ptr<std::mutex> mutation_lock(const std::filesystem::path& root);

}  // namespace corvandel::source_control
