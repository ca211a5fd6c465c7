// A project's event feed, which the local engine serves at
// "/v0/projects/<id>/stream?after=<last id seen>": one JSON-lines file per
// project under the engine's home, appended to by the subsystems that have
// something to tell (approvals, dot tasks) and read a page at a time.
//
// Each line is one event: {"id":…,"kind":…,"at":…,"data":{…}}, with the
// id one more than the last event's (1 for the first), so ids only grow,
// across processes and restarts; the kind of what happened, and the UTC
// time it was recorded. Writers append under an exclusive lock on the
// file; readers take none and serve only whole lines, so an event cut
// short by a writer that died is never served (the next append cuts it
// off). Lines are in id order, so a page is found by a binary search over
// the file's bytes and costs the reading of the events it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::v0::feed {

// The events of one answer, at most.
inline constexpr std::size_t kPageEvents = 100;
// One event's line, at most; an event with more data is refused.
inline constexpr std::size_t kMaxEventBytes = 16 * 1024;

// "<engine home>/engine/streams/<project id>.jsonl"; the id has the form
// is_path_id checks.
std::filesystem::path path(std::string_view project_id);

// Appends one event and gives it back as stored. A file whose lines hold
// no event at all is set aside as "<file>.damaged" and a new feed begun.
[[nodiscard]] Result<nlohmann::json> append(std::string_view project_id, std::string_view kind,
                                            const nlohmann::json& data);

struct Page {
  // Oldest first.
  std::vector<nlohmann::json> events;
  // More events follow the page's last one.
  bool more = false;
};

// Without `after`: the newest events. With it: the events after that id,
// oldest first, `limit` at most; after an id the feed has not reached (a
// feed begun anew), the newest events. A missing feed has none; a line
// that is not an event is skipped.
[[nodiscard]] Result<Page> read_after(std::string_view project_id, std::optional<std::uint64_t> after,
                                      std::size_t limit = kPageEvents);

// An event id as text: decimal digits, no sign, at most 19 of them.
std::optional<std::uint64_t> parse_event_id(std::string_view text);

}  // namespace corvandel::v0::feed
