// The commit guard's checks: each takes a fresh snapshot of the worktree,
// compares it with the state the guard accepted and, when everything holds,
// accepts the new state. Checks work on a copy, so a refusal changes
// nothing.
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"
#include "core/dot/run_guard/run_guard.h"
#include "core/dot/run_guard/run_guard_internal.h"

namespace corvandel::dot::run_guard {

namespace {

namespace fs = std::filesystem;
using source_control::Repository;

constexpr unsigned kStagingSecs = 30;

bool is_artifact(const CommitGuard& guard, const std::string& path) {
  return std::any_of(guard.artifacts.begin(), guard.artifacts.end(),
                     [&](const Artifact& artifact) { return artifact.path == path; });
}

bool untracked(const Change& change) { return change.status == "??"; }

// A guard read back from a report may hold any status text.
char status_letter(const Change& change, std::size_t index) {
  return index < change.status.size() ? change.status[index] : '\0';
}

// Fully staged entries ("A ", "D ") are left as they are.
bool needs_staging(const Change& change) { return untracked(change) || status_letter(change, 1) != ' '; }

// `actor` is "agent" or "test", the step that ran since the last check.
Result<void> same_head_and_branch(const Snapshot& fresh, const Snapshot& accepted, std::string_view actor) {
  if (fresh.head != accepted.head) return fail(std::string(actor) + " changed task HEAD; review the worktree");
  if (fresh.branch != accepted.branch) return fail(std::string(actor) + " changed task branch; review the worktree");
  return {};
}

Result<void> verify_in(const Repository& repository, const CommitGuard& guard) {
  if (TRY(snapshot(repository)) != guard.snapshot) {
    return fail("task worktree changed after verification; review it before committing");
  }
  return {};
}

// An artifact gone from the status may only have left the disk too: one
// that git now ignores, or that cannot be looked at, is refused. The
// others must be untracked and as they were recorded.
Result<void> keep_valid_artifacts(CommitGuard& guard, const ExistsAt& exists) {
  TRY(check_vanished(guard.artifacts, guard.snapshot, exists));
  const auto& changes = guard.snapshot.changes;
  std::vector<Artifact> kept;
  for (const Artifact& artifact : guard.artifacts) {
    auto change = changes.find(artifact.path);
    if (change == changes.end()) continue;
    if (!untracked(change->second) || change->second.fingerprint != artifact.fingerprint) {
      return fail("test-created file " + artifact.path + " changed after the check; review the worktree");
    }
    kept.push_back(artifact);
  }
  guard.artifacts = std::move(kept);
  return {};
}

// The path's components; empty and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The text after the last dot of the name; a single leading dot does not
// start an extension.
std::string_view extension(std::string_view name) {
  std::string_view stem = name.starts_with('.') ? name.substr(1) : name;
  std::size_t dot = stem.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : stem.substr(dot + 1);
}

}  // namespace

bool is_likely_test_artifact(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  if (parts.empty()) return false;
  const std::string_view name = parts.back();
  const std::vector<std::string_view> folders(parts.begin(), parts.end() - 1);
  auto under = [&](std::string_view folder) {
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  };
  const std::string ext = util::ascii_lower(extension(name));
  if (ext == "pyc" || ext == "pyo") return true;
  if (name == ".coverage" || name == "lcov.info" || name.starts_with(".coverage.")) return true;
  if (parts.size() == 1 && name == "junit.xml") return true;
  if (name == "coverage-final.json" && under("coverage")) return true;
  return ext == "xml" && under("test-results");
}

Result<CommitGuard> new_guard(const fs::path& worktree, std::vector<Artifact> artifacts) {
  return new_guard(TRY(Repository::open(worktree)), std::move(artifacts));
}

Result<CommitGuard> new_guard(const Repository& repository, std::vector<Artifact> artifacts) {
  CommitGuard guard{TRY(snapshot(repository)), std::move(artifacts)};
  TRY(keep_valid_artifacts(guard, exists_in(repository.root())));
  return guard;
}

Result<void> validate_artifacts(CommitGuard& guard, const fs::path& worktree) {
  Repository repository = TRY(Repository::open(worktree));
  CommitGuard copy = guard;
  TRY(keep_valid_artifacts(copy, exists_in(repository.root())));
  guard = std::move(copy);
  return {};
}

Result<void> verify(const CommitGuard& guard, const fs::path& worktree) {
  return verify_in(TRY(Repository::open(worktree)), guard);
}

Result<void> after_agent(CommitGuard& guard, const fs::path& worktree) {
  return after_agent(guard, TRY(Repository::open(worktree)));
}

Result<void> after_agent(CommitGuard& guard, const Repository& repository) {
  CommitGuard copy = guard;
  Snapshot fresh = TRY(snapshot(repository));
  // The agent may stage, so the index is not compared.
  TRY(same_head_and_branch(fresh, copy.snapshot, "agent"));
  for (const auto& [path, change] : fresh.changes) {
    if (copy.snapshot.changes.contains(path)) continue;
    if ((untracked(change) || status_letter(change, 0) == 'A') && is_likely_test_artifact(path)) {
      return fail("agent created a likely test artifact " + path + "; review the worktree before committing");
    }
  }
  copy.snapshot = std::move(fresh);
  TRY(keep_valid_artifacts(copy, exists_in(repository.root())));
  guard = std::move(copy);
  return {};
}

Result<void> after_test(CommitGuard& guard, const fs::path& worktree) {
  return after_test(guard, TRY(Repository::open(worktree)));
}

Result<void> after_test(CommitGuard& guard, const Repository& repository) {
  CommitGuard copy = guard;
  Snapshot fresh = TRY(snapshot(repository));
  if (fresh.staged != copy.snapshot.staged) return fail("test changed the Git index; review the worktree");
  TRY(same_head_and_branch(fresh, copy.snapshot, "test"));
  for (const auto& [path, change] : copy.snapshot.changes) {
    if (is_artifact(copy, path)) continue;
    auto now = fresh.changes.find(path);
    if (now == fresh.changes.end() || now->second != change) {
      return fail("test changed existing file " + path + "; review the worktree");
    }
  }
  TRY(copy.record_test(std::move(fresh), exists_in(repository.root())));
  guard = std::move(copy);
  return {};
}

Result<std::string> stage(const CommitGuard& guard, const fs::path& worktree) {
  return stage(guard, TRY(Repository::open(worktree)));
}

Result<std::string> stage(const CommitGuard& guard, const Repository& repository) {
  TRY(verify_in(repository, guard));
  return stage_accepted(guard, repository);
}

Result<std::string> stage_accepted(const CommitGuard& guard, const Repository& repository) {
  const auto& accepted = guard.snapshot.changes;
  std::vector<std::string> args = {"add", "-A", "--"};
  for (const auto& [path, change] : accepted) {
    if (!is_artifact(guard, path) && needs_staging(change)) args.push_back(path);
  }
  if (args.size() > 3) {
    auto lock = source_control::mutation_lock(repository.root());
    std::lock_guard<std::mutex> held(*lock);
    TRY(TRY(repository.run_git_change(args, kStagingSecs)).checked());
  }
  // The token comes from the same read as the checks below, so the commit,
  // which requires it, takes exactly the state checked here.
  Reading reading = TRY(read_worktree(repository));
  const std::string revision = TRY(repository.revision_of(reading.porcelain));
  const Snapshot fresh = std::move(reading.snapshot);
  if (fresh.head != guard.snapshot.head || fresh.branch != guard.snapshot.branch) {
    return fail("task HEAD or branch changed while staging; review the worktree");
  }
  for (const auto& [path, change] : fresh.changes) {
    auto before = accepted.find(path);
    if (before == accepted.end()) return fail("new file " + path + " appeared while staging; review the worktree");
    if (change.fingerprint != before->second.fingerprint) {
      return fail("file " + path + " changed while staging; review the worktree");
    }
    if (is_artifact(guard, path)) {
      if (!untracked(change)) return fail("test-created file " + path + " was staged; review the worktree");
    } else if (needs_staging(change)) {
      return fail("file " + path + " changed while staging; review the worktree");
    }
  }
  for (const auto& [path, change] : accepted) {
    if (!fresh.changes.contains(path)) {
      return fail("file " + path + " disappeared while staging; review the worktree");
    }
  }
  return revision;
}

Result<void> ensure_only_artifacts(const CommitGuard& guard) {
  for (const auto& [path, change] : guard.snapshot.changes) {
    if (!is_artifact(guard, path)) {
      return fail("a commit hook left unverified changes in " + path + "; review the preserved commit and worktree");
    }
  }
  return {};
}

Result<CommitGuard> after_commit(const CommitGuard& guard, const fs::path& worktree) {
  return after_commit(guard, TRY(Repository::open(worktree)));
}

Result<CommitGuard> after_commit(const CommitGuard& guard, const Repository& repository) {
  // The commit moves HEAD; the branch and the artifacts must stay.
  CommitGuard committed = TRY(new_guard(repository, guard.artifacts));
  if (committed.snapshot.branch != guard.snapshot.branch) {
    return fail("commit changed the task branch; review the worktree");
  }
  if (committed.artifacts.size() < guard.artifacts.size()) {
    return fail("a commit hook removed a test artifact; review the worktree");
  }
  TRY(ensure_only_artifacts(committed));
  return committed;
}

}  // namespace corvandel::dot::run_guard
