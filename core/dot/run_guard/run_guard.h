// The commit guard's record: the worktree state the guard last accepted
// and the files test runs created that stay out of the commit. Stored in
// task reports, so the JSON shapes are a stored format.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::dot::run_guard {

// "missing", "symlink:<sha256 of target>" or "file:<exec bits>:<sha256>".
using Fingerprint = std::string;

struct Change {
  std::string status;  // git's two status letters, "??" when untracked
  Fingerprint fingerprint;
  bool operator==(const Change&) const = default;
};

struct Snapshot {
  // Keyed by the path relative to the worktree root; std::map keeps the
  // ascending byte order the JSON form is written in.
  std::map<std::string, Change> changes;
  std::string staged;  // SHA-256 of the staged raw diff
  std::string head;    // empty before the first commit
  std::string branch;  // "refs/heads/..."
  bool operator==(const Snapshot&) const = default;
};

struct Artifact {
  std::string path;
  Fingerprint fingerprint;
  bool operator==(const Artifact&) const = default;
};

// Whether anything (a link included, not followed) exists at a path
// relative to the worktree root; an error when that cannot be told.
using ExistsAt = std::function<Result<bool>(const std::string& path)>;

struct CommitGuard {
  Snapshot snapshot;
  std::vector<Artifact> artifacts;
  bool operator==(const CommitGuard&) const = default;

  // Accepts the snapshot taken after a test run once the caller has
  // checked the index, HEAD, branch and the paths changed before the test:
  // paths the test created become artifacts, artifacts the test removed
  // are dropped, and the rest take their latest fingerprint. A refusal
  // leaves the guard as it was.
  [[nodiscard]] Result<void> record_test(Snapshot fresh, const ExistsAt& exists);
};

// ExistsAt for a worktree folder, by the path's link status.
ExistsAt exists_in(std::filesystem::path worktree);

// Every key written, in record order. Reading skips unknown keys and
// refuses a listed key given twice.
void to_json(nlohmann::ordered_json& out, const Change& change);
void to_json(nlohmann::ordered_json& out, const Snapshot& snapshot);
void to_json(nlohmann::ordered_json& out, const Artifact& artifact);
void to_json(nlohmann::ordered_json& out, const CommitGuard& guard);
[[nodiscard]] Result<Change> read_change(const nlohmann::json& value);
[[nodiscard]] Result<Snapshot> read_snapshot(const nlohmann::json& value);
[[nodiscard]] Result<Artifact> read_artifact(const nlohmann::json& value);
[[nodiscard]] Result<CommitGuard> read_commit_guard(const nlohmann::json& value);
// The text form: compact JSON, and its strict reading.
std::string to_text(const CommitGuard& guard);
[[nodiscard]] Result<CommitGuard> parse_commit_guard(std::string_view text);

}  // namespace corvandel::dot::run_guard

namespace corvandel::source_control {
class Repository;
}

namespace corvandel::dot::run_guard {

// The guard's checks. Each opens the worktree afresh, so a guard read back
// from a report can be checked in another process; a run that makes them
// one after the other opens it once and passes the repository. A refused
// check leaves the guard as it was; every refusal asks the user to review
// the worktree.

// The fingerprint of whatever is at `path`, without following a final
// symbolic link. Fails for anything but a file, a link or nothing.
[[nodiscard]] Result<Fingerprint> fingerprint(const std::filesystem::path& path);
// HEAD, branch, every status entry with its fingerprint, and the index's
// digest.
[[nodiscard]] Result<Snapshot> snapshot(const source_control::Repository& repository);

// A guard over the worktree as it is now, keeping the given artifacts that
// still check out (none when the agent first runs, the previous guard's
// after the commit).
[[nodiscard]] Result<CommitGuard> new_guard(const std::filesystem::path& worktree, std::vector<Artifact> artifacts);
[[nodiscard]] Result<CommitGuard> new_guard(const source_control::Repository& repository, std::vector<Artifact> artifacts);
// The worktree still holds exactly the guard's snapshot.
[[nodiscard]] Result<void> verify(const CommitGuard& guard, const std::filesystem::path& worktree);
// The agent kept HEAD and branch and left no likely test artifact.
[[nodiscard]] Result<void> after_agent(CommitGuard& guard, const std::filesystem::path& worktree);
[[nodiscard]] Result<void> after_agent(CommitGuard& guard, const source_control::Repository& repository);
// The test kept the index, HEAD, branch and every earlier change; the
// untracked files it created become artifacts.
[[nodiscard]] Result<void> after_test(CommitGuard& guard, const std::filesystem::path& worktree);
[[nodiscard]] Result<void> after_test(CommitGuard& guard, const source_control::Repository& repository);
// Stages every verified change but the artifacts; the status revision
// taken after staging, which the commit must still find.
[[nodiscard]] Result<std::string> stage(const CommitGuard& guard, const std::filesystem::path& worktree);
[[nodiscard]] Result<std::string> stage(const CommitGuard& guard, const source_control::Repository& repository);
// The same without the first check, for a guard whose snapshot a check
// has just taken with nothing run in the worktree since: that check's
// reading is what the worktree holds. The checks after staging still
// compare every path with the guard.
[[nodiscard]] Result<std::string> stage_accepted(const CommitGuard& guard,
                                                 const source_control::Repository& repository);
// The guard of the committed worktree: same branch, every artifact kept,
// nothing else left over.
[[nodiscard]] Result<CommitGuard> after_commit(const CommitGuard& guard, const std::filesystem::path& worktree);
[[nodiscard]] Result<CommitGuard> after_commit(const CommitGuard& guard, const source_control::Repository& repository);
// Drops the artifacts that are gone from disk; the others must be
// untouched since they were recorded.
[[nodiscard]] Result<void> validate_artifacts(CommitGuard& guard, const std::filesystem::path& worktree);
// Every change of the snapshot is a recorded artifact.
[[nodiscard]] Result<void> ensure_only_artifacts(const CommitGuard& guard);
// Reports and caches that test runners write (".pyc", "junit.xml",
// coverage data, "test-results/*.xml").
bool is_likely_test_artifact(std::string_view path);

}  // namespace corvandel::dot::run_guard
