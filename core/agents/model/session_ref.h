// A reference to one native session in an agent's own session store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::model {

struct SessionRef {
  // The agent's own id, as the agent accepts it to resume the session.
  std::string id;
  // Listings of a workspace set the workspace path their caller passed.
  std::filesystem::path cwd;
  // "Newest" always means the greatest updated_at.
  std::chrono::system_clock::time_point updated_at;
  std::optional<std::string> title;
  // The file, folder or database holding the session; with `id` it tells
  // two references apart.
  std::filesystem::path native_path;

  bool operator==(const SessionRef&) const = default;
};

// {"id","cwd","updated_at":{"secs_since_epoch","nanos_since_epoch"},
//  "title","native_path"}, title null when absent. Fails for a time before
// the Unix epoch and for paths that are not valid UTF-8.
[[nodiscard]] Result<nlohmann::ordered_json> session_ref_json(const SessionRef& session);
// Unknown keys are ignored; a missing or null "title" is absent.
[[nodiscard]] Result<SessionRef> read_session_ref(const nlohmann::json& value);

}  // namespace corvandel::model
