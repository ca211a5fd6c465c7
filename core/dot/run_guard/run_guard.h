// The commit guard's record: the worktree state the guard last accepted
// and the files test runs created that stay out of the commit. Stored in
// task reports, so the JSON shapes are a stored format.
#pragma once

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

struct CommitGuard {
  Snapshot snapshot;
  std::vector<Artifact> artifacts;
  bool operator==(const CommitGuard&) const = default;
};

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
