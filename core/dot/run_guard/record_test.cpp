/*
 * Folds the state after a test run into the guard. Paths new since the old snapshot become
 * artifacts, artifacts missing from the new status must be gone from disk too, and the remaining
 * ones take their new fingerprints. The work is done on a copy of the list, which replaces the
 * guard's own together with the snapshot once every step has passed.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/dot/run_guard/run_guard.h"
#include "core/dot/run_guard/run_guard_internal.h"

namespace corvandel::dot::run_guard {

namespace {

constexpr std::string_view kUntracked = "??";

bool is_recorded(const std::vector<Artifact>& artifacts, const std::string& path) {
  return std::any_of(artifacts.begin(), artifacts.end(), [&](const Artifact& a) { return a.path == path; });
}

// Paths the test created; only untracked files may appear.
Result<void> append_created(const Snapshot& before, const Snapshot& fresh, std::vector<Artifact>& artifacts) {
  for (const auto& [path, change] : fresh.changes) {
    // A path known before the test is skipped even if its status or fingerprint differs now;
    // comparing those is the caller's part.
    if (before.changes.count(path) != 0) continue;
    if (change.status != kUntracked) return fail("test changed tracked file " + path + "; review the worktree");
    // A record read back from elsewhere may already list it; keep one entry.
    if (!is_recorded(artifacts, path)) artifacts.push_back(Artifact{path, change.fingerprint});
  }
  return {};
}

// Drops an artifact without a word when `fresh` lacks it, so check_vanished has to run first:
// otherwise a file that is merely ignored now would be forgotten while still on disk.
Result<std::vector<Artifact>> kept_with_latest_fingerprints(std::vector<Artifact> artifacts, const Snapshot& fresh) {
  std::vector<Artifact> kept;
  for (Artifact& artifact : artifacts) {
    auto change = fresh.changes.find(artifact.path);
    if (change == fresh.changes.end()) continue;
    if (change->second.status != kUntracked) return fail("test changed index for " + artifact.path);
    artifact.fingerprint = change->second.fingerprint;
    kept.push_back(std::move(artifact));
  }
  return kept;
}

}  // namespace

Result<void> check_vanished(const std::vector<Artifact>& artifacts, const Snapshot& fresh, const ExistsAt& exists) {
  for (const Artifact& artifact : artifacts) {
    if (fresh.changes.count(artifact.path) != 0) continue;
    auto present = exists(artifact.path);
    if (!present || *present) {
      return fail("test-created file " + artifact.path + " is no longer visible in Git status; review the worktree");
    }
  }
  return {};
}

Result<void> CommitGuard::record_test(Snapshot fresh, const ExistsAt& exists) {
  std::vector<Artifact> updated = artifacts;
  TRY(append_created(snapshot, fresh, updated));
  TRY(check_vanished(updated, fresh, exists));
  updated = TRY(kept_with_latest_fingerprints(std::move(updated), fresh));
  artifacts = std::move(updated);
  snapshot = std::move(fresh);
  return {};
}

ExistsAt exists_in(std::filesystem::path worktree) {
  return [worktree = std::move(worktree)](const std::string& path) -> Result<bool> {
    struct stat status {};
    if (::lstat((worktree / path).c_str(), &status) == 0) return true;
    // Other errors are no proof of absence: if `out` in "out/a.txt" has become a file, lstat gives
    // ENOTDIR and check_vanished refuses.
    if (errno == ENOENT) return false;
    return fail(Error::last_os());
  };
}

}  // namespace corvandel::dot::run_guard
