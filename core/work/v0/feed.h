// A project's event feed, which the local engine serves at
// "/v0/projects/<id>/stream?after=<last id seen>": one JSON-lines file per
// project under the engine's home, appended to by the subsystems that have
// something to tell (approvals, dot tasks) and read from a given event on.
//
// Each line is one event: {"id":…,"kind":…,"at":…,"data":{…}}, with a
// random UUID as the id (unique across projects, since a reader may merge
// feeds), the kind of what happened, and the UTC time it was recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::v0::feed {

// "<engine home>/engine/streams/<project id>.jsonl"; the id has the form
// is_path_id checks.
std::filesystem::path path(std::string_view project_id);

// Appends one event and gives it back as stored. One write(2) of the whole
// line to a file opened for appending, so writers in several processes do
// not interleave their lines.
[[nodiscard]] Result<nlohmann::json> append(std::string_view project_id, std::string_view kind,
                                            const nlohmann::json& data);

// The events in the order they were appended: all of them without `after`
// or when no event has that id (a reader whose last id is gone starts
// over), else those after it. A missing feed has no events; a line that is
// not an event (a torn write) is skipped.
[[nodiscard]] Result<std::vector<nlohmann::json>> read_after(std::string_view project_id,
                                                             std::optional<std::string_view> after);

}  // namespace corvandel::v0::feed
