// The JSON shapes of the status records, keys in their declared order.
#include <nlohmann/json.hpp>

#include "core/base/source_control/source_control.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"

namespace corvandel::source_control {

namespace {

// A unit variant as a string, or as an object whose only key is its name
// and whose value is null.
template <class Enum, std::size_t N>
Result<Enum> read_unit_variant(const nlohmann::json& value, const std::array<std::pair<std::string_view, Enum>, N>& names,
                               std::string_view what, std::string_view expected) {
  // Both accepted forms end in the same exact match against `names`. The string "staged" and the
  // object {"staged": null} both give DiffSide::Staged.
  const nlohmann::json* name = &value;
  if (value.is_object()) {
    // An object with no key or with several is refused before its key is looked at, so begin()
    // below is never called on an empty object.
    if (value.size() != 1) return fail(util::json_invalid_value(value, what));
    const std::string& key = value.begin().key();
    for (const auto& [text, variant] : names) {
      if (key == text) {
        // The key alone is not enough: {"staged": 1} names a known variant but fails, because a
        // unit variant carries no data.
        if (!value.begin().value().is_null()) return fail(util::json_invalid_type(value.begin().value(), "unit variant"));
        return variant;
      }
    }
    return fail("unknown variant `" + key + "`, expected " + std::string(expected));
  }
  // Objects have returned by now, so a number, array, bool or null stops here. The check must come
  // before get_ref, which throws on a value that is not a string.
  if (!name->is_string()) return fail(util::json_invalid_type(value, what));
  const auto& text = name->get_ref<const std::string&>();
  for (const auto& [candidate, variant] : names) {
    if (text == candidate) return variant;
  }
  // The comparison is exact, so "Staged" is unknown. The message repeats the caller's text and
  // then the accepted names, which each caller passes in `expected`.
  return fail("unknown variant `" + text + "`, expected " + std::string(expected));
}

// These names are for reading only. The to_json of DiffSide spells the same strings by itself, so
// a new or renamed side must be changed in both places and in the `expected` text of
// read_diff_side.
constexpr std::array<std::pair<std::string_view, DiffSide>, 2> kSides = {{{"staged", DiffSide::Staged},
                                                                          {"working", DiffSide::Working}}};
constexpr std::array<std::pair<std::string_view, NetworkOperation>, 3> kOperations = {
    {{"fetch", NetworkOperation::Fetch}, {"pull", NetworkOperation::Pull}, {"push", NetworkOperation::Push}}};

}  // namespace

// nlohmann finds this overload by the argument's type, which is how the push_back of a GitChange
// in the status writer below works. Starting from a fresh object drops whatever `out` held, and
// ordered_json keeps the keys in the order they are assigned.
void to_json(nlohmann::ordered_json& out, const GitChange& change) {
  out = nlohmann::ordered_json::object();
  out["path"] = change.path;
  out["originalPath"] = util::or_null(change.original_path);
  out["index"] = change.index;
  out["worktree"] = change.worktree;
  out["conflict"] = change.conflict;
  out["actionable"] = change.actionable;
}

void to_json(nlohmann::ordered_json& out, const RemoteUrls& urls) {
  out = nlohmann::ordered_json::object();
  out["fetch"] = urls.fetch;
  out["push"] = urls.push;
}

void to_json(nlohmann::ordered_json& out, const GitStatus& status) {
  out = nlohmann::ordered_json::object();
  out["root"] = util::or_null(status.root);
  out["available"] = status.available;
  out["message"] = util::or_null(status.message);
  out["canInitialize"] = status.can_initialize;
  out["branch"] = status.branch;
  out["head"] = status.head;
  out["upstream"] = util::or_null(status.upstream);
  out["ahead"] = status.ahead;
  out["behind"] = status.behind;
  // Set before the loop so that a status without changes still has the key, as [] and not missing.
  // The same holds for the {} of remoteUrls below.
  out["changes"] = nlohmann::ordered_json::array();
  for (const GitChange& change : status.changes) out["changes"].push_back(change);
  out["branches"] = status.branches;
  out["remotes"] = status.remotes;
  out["remoteUrls"] = nlohmann::ordered_json::object();
  for (const auto& [name, urls] : status.remote_urls) out["remoteUrls"][name] = urls;
  out["revision"] = status.revision;
}

void to_json(nlohmann::ordered_json& out, DiffSide side) { out = side == DiffSide::Staged ? "staged" : "working"; }

void to_json(nlohmann::ordered_json& out, const GitDiff& diff) {
  out = nlohmann::ordered_json::object();
  out["path"] = diff.path;
  // Goes through the DiffSide overload above; without one, nlohmann would write the enum as its
  // number.
  out["side"] = diff.side;
  out["text"] = diff.text;
}

void to_json(nlohmann::ordered_json& out, const LineChanges& changes) {
  out = nlohmann::ordered_json::object();
  out["available"] = changes.available;
  out["message"] = util::or_null(changes.message);
  out["files"] = nlohmann::ordered_json::array();
  for (const LineChange& change : changes.files) {
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["path"] = change.path;
    // Null means the lines were not counted, as for a binary file, and differs from a count of 0.
    // Both arms are wrapped in ordered_json because the conditional needs one common type.
    file["added"] = change.added ? nlohmann::ordered_json(*change.added) : nlohmann::ordered_json(nullptr);
    file["removed"] = change.removed ? nlohmann::ordered_json(*change.removed) : nlohmann::ordered_json(nullptr);
    out["files"].push_back(std::move(file));
  }
}

void to_json(nlohmann::ordered_json& out, NetworkOperation operation) {
  // There is no default, so a value outside the three enumerators would leave `out` as it was.
  switch (operation) {
    case NetworkOperation::Fetch: out = "fetch"; return;
    case NetworkOperation::Pull: out = "pull"; return;
    case NetworkOperation::Push: out = "push"; return;
  }
}

Result<DiffSide> read_diff_side(const nlohmann::json& value) {
  return read_unit_variant(value, kSides, "enum DiffSide", "`staged` or `working`");
}

Result<NetworkOperation> read_network_operation(const nlohmann::json& value) {
  return read_unit_variant(value, kOperations, "enum NetworkOperation", "one of `fetch`, `pull`, `push`");
}

}  // namespace corvandel::source_control
