// Reviewed edits of an agent's configuration file: `prepare` checks one
// change against the file as it is now and renders the new text without
// writing; `apply`, after the user has seen the review, prepares again,
// requires the same review token and saves only over the text it read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/connections/sources/sources.h"

namespace corvandel::connections {

inline constexpr std::size_t kNameLimit = 256;
inline constexpr std::size_t kPatchLimit = 128 * 1024;

// One requested edit of one entry.
struct Change {
  std::string source_id;
  std::string revision;  // the source's revision when the edit was made
  std::string name;
  std::string action;  // "add", "edit" or "remove"
  nlohmann::json patch;  // a JSON merge patch; ignored by "remove"
  bool operator==(const Change&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Change& change);
// All five keys are required and no other is accepted.
[[nodiscard]] Result<Change> read_change(const nlohmann::json& value);

// The prepared edit as the user sees it: no file text, no values.
struct Review {
  std::string token;
  std::string path;
  std::string provider;
  std::string scope;
  std::string name;
  std::string action;
  std::vector<std::string> changed_fields;
  std::optional<Entry> before;
  std::optional<Entry> after;
  std::string guidance;
  bool operator==(const Review&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Review& review);
// `before` and `after` may be absent or null; unknown keys are ignored.
[[nodiscard]] Result<Review> read_review(const nlohmann::json& value);

struct Prepared {
  Loaded loaded;
  std::string text;  // the file's new text
  Review review;
};

[[nodiscard]] Result<Prepared> prepare(const fs::path& project, const fs::path& home, const Change& change);
// The turn of one read-change-write of an agent's own files among
// Corvandel's processes and threads: "agent-files.lock" in the Corvandel
// home, as an agent's folder is no place for a file of ours. The agents
// themselves do not take it, so a change is made to the file as it is read
// inside the turn, never to an earlier copy.
[[nodiscard]] Result<util::UniqueFd> lock_agent_files(const fs::path& corvandel_home);
// Holds the turn of lock_agent_files from its own `prepare` until the save
// has finished.
[[nodiscard]] Result<void> apply(const fs::path& project, const fs::path& home, const Change& change,
                                 std::string_view token);
// JSON merge patch (RFC 7396): null removes a member.
void merge(nlohmann::json& target, const nlohmann::json& patch);
// The rules a server entry of that provider must meet.
[[nodiscard]] Result<void> validate_server(std::string_view provider, const nlohmann::json& value);

}  // namespace corvandel::connections
