// The window's model routing settings: the `routing.` keys of the layered
// configuration that dot and desktop chat read, shown with where each value
// comes from, and changed in the `[routing]` table of the user's
// config.toml.
//   model_routing_get (project?)          → RoutingView
//   model_routing_set (project?, values)  → RoutingView after the change
// `values` maps full keys ("routing.claude.cheap") to their new value, or
// to null for the key to leave the user's file. The new file must pass the
// configuration's checks: a refused change answers with the configuration's
// own message and writes nothing.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::desktop_model_routing {

// {"userFile", "keys": [{"key", "kind" ("tier", "flag" or "model"),
// "choices", "value", "defaultValue", "description", "source" ("default",
// "user", "project" or "environment"), "location"}]} in key-table order,
// resolved for the project (the user file and the environment alone
// without one).
[[nodiscard]] Result<nlohmann::ordered_json> routing_view(const std::filesystem::path& home,
                                                          const std::optional<std::filesystem::path>& project);

// Writes `values` into the user's config.toml in `home`.
[[nodiscard]] Result<void> save_routing(const std::filesystem::path& home, const nlohmann::json& values);

void register_model_routing_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_model_routing
