/*
 * Writes the guard as JSON and reads it back. The writers nest through the to_json overloads, from
 * the guard down to each change and artifact, and fill ordered_json so that keys keep the order
 * they are set in. The readers follow the same nesting from parse_commit_guard downwards, and the
 * first error ends the whole read.
 */
#include "core/dot/run_guard/run_guard.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"

namespace corvandel::dot::run_guard {

namespace {

// A key a newer writer may leave out: absent reads as empty text, but a
// value of another type (null included) is refused.
Result<std::string> text_or_empty(util::ObjectReader& r, std::string_view key) {
  // Three cases are told apart: `"head": null` fails with the field's name as context, an object
  // without `head` gives empty text, and a string is passed on.
  auto text = TRY(r.nullable<std::string>(key));
  if (text.is_null()) {
    return fail(util::json_invalid_type(nullptr, "a string").context(fmt::format("field `{}`", key)));
  }
  return text.has_value() ? std::move(text.value()) : std::string();
}

Result<std::map<std::string, Change>> read_changes(const nlohmann::json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "a map"));
  std::map<std::string, Change> changes;
  for (const auto& [path, change] : value.items()) {
    auto read = read_change(change);
    // The path goes into the error so that a bad entry can be found among many.
    if (!read) return fail(std::move(read).error().context(fmt::format("field `{}`", path)));
    // Keys of a parsed object are unique by now, so emplace drops nothing.
    changes.emplace(path, std::move(*read));
  }
  return changes;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Change& change) {
  out = nlohmann::ordered_json::object();
  out["status"] = change.status;
  out["fingerprint"] = change.fingerprint;
}

void to_json(nlohmann::ordered_json& out, const Snapshot& snapshot) {
  out = nlohmann::ordered_json::object();
  // Set to an object first, so that no changes are written as {} and not as null, which
  // read_changes refuses. The reference must be done with before "staged" is added: ordered_json
  // keeps its members in a vector, and growing it can move them.
  auto& changes = out["changes"] = nlohmann::ordered_json::object();
  for (const auto& [path, change] : snapshot.changes) changes[path] = change;
  out["staged"] = snapshot.staged;
  out["head"] = snapshot.head;
  out["branch"] = snapshot.branch;
}

void to_json(nlohmann::ordered_json& out, const Artifact& artifact) {
  out = nlohmann::ordered_json::object();
  out["path"] = artifact.path;
  out["fingerprint"] = artifact.fingerprint;
}

void to_json(nlohmann::ordered_json& out, const CommitGuard& guard) {
  out = nlohmann::ordered_json::object();
  out["snapshot"] = guard.snapshot;
  // Starts as an array so that a guard without artifacts gives [] and not null.
  auto& artifacts = out["artifacts"] = nlohmann::ordered_json::array();
  for (const auto& artifact : guard.artifacts) artifacts.push_back(artifact);
}

Result<Change> read_change(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Change"));
  Change change;
  change.status = TRY(r.required<std::string>("status"));
  change.fingerprint = TRY(r.required<std::string>("fingerprint"));
  return change;
}

Result<Snapshot> read_snapshot(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Snapshot"));
  Snapshot snapshot;
  snapshot.changes = TRY(r.required("changes", read_changes));
  snapshot.staged = TRY(r.required<std::string>("staged"));
  // An absent `head` reads the same as one taken before the first commit.
  snapshot.head = TRY(text_or_empty(r, "head"));
  snapshot.branch = TRY(text_or_empty(r, "branch"));
  return snapshot;
}

Result<Artifact> read_artifact(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Artifact"));
  Artifact artifact;
  artifact.path = TRY(r.required<std::string>("path"));
  artifact.fingerprint = TRY(r.required<std::string>("fingerprint"));
  return artifact;
}

Result<CommitGuard> read_commit_guard(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct CommitGuard"));
  CommitGuard guard;
  guard.snapshot = TRY(r.required("snapshot", read_snapshot));
  guard.artifacts = TRY(r.required("artifacts", util::array_of(read_artifact)));
  return guard;
}

// Plain json would sort the keys and put `artifacts` before `snapshot`; ordered_json keeps the
// record order.
std::string to_text(const CommitGuard& guard) { return util::to_compact(nlohmann::ordered_json(guard)); }

Result<CommitGuard> parse_commit_guard(std::string_view text) {
  // The strict parse refuses a key given twice; a parsed value can no
  // longer tell.
  auto value = TRY(util::parse_strict(text));
  return read_commit_guard(value);
}

}  // namespace corvandel::dot::run_guard
