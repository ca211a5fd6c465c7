// The projects dot's agent tools may act on: those the user already works
// with in the program. A `project` argument becomes the canonical top
// folder of a known git repository, and a link at that path or in the
// project's ".corvandel" folder is refused, so that dot never writes
// outside the project the user opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/control/protocol/protocol.h"

namespace corvandel::mcp_server::dot_projects {

using control::protocol::ControlError;

// Gathered anew for every call and never stored. Entries may repeat, be
// relative or empty, or not exist: they only count after canonicalisation.
struct KnownProjects {
  std::vector<std::filesystem::path> paths;

  // The desktop's known paths, then the task log's projects, then the
  // repository this process works in; a source that fails adds nothing.
  static KnownProjects gather();
};

// The canonical top folder of the known repository that holds `path`.
tl::expected<std::filesystem::path, ControlError> known_project(const std::string& path, const KnownProjects& known);
// None when `project` is absent, not a string or empty; else known_project.
tl::expected<std::optional<std::filesystem::path>, ControlError> optional_project(const nlohmann::json& arguments,
                                                                                  const KnownProjects& known);
// As optional_project, but no project is "project is required".
tl::expected<std::filesystem::path, ControlError> required_project(const nlohmann::json& arguments,
                                                                   const KnownProjects& known);
// Refuses (denied) a ".corvandel" folder in the project that is a link or
// holds one at its top level.
tl::expected<void, ControlError> reject_symlinked_state(const std::filesystem::path& project);

}  // namespace corvandel::mcp_server::dot_projects
