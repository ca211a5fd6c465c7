// One registry server written into the configuration of every agent it
// targets, and taken out of the agents dropped from its list: a plan of
// reviewed edits that writes nothing, an apply of the plan the user saw,
// and the registry's target list brought in line with what was written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/connections/edits/edits.h"
#include "core/connections/mcp_registry/mcp_registry.h"
#include "core/connections/sources/sources.h"

namespace corvandel::mcp_registry::fanout {

namespace fs = std::filesystem;

struct Step {
  std::string target;
  connections::Change change;
  connections::Review review;
  bool operator==(const Step&) const = default;
};

struct Outcome {
  std::string target;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<Outcome> blocked;
  // A step is appended, nothing changes nothing, an error is blocked with
  // its outermost message.
  void add(const std::string& target, Result<std::optional<Step>> result);
  bool operator==(const Plan&) const = default;
};

void to_json(nlohmann::ordered_json& out, const Step& step);        // target, change, review
void to_json(nlohmann::ordered_json& out, const Outcome& outcome);  // target, ok, error (null)
void to_json(nlohmann::ordered_json& out, const Plan& plan);        // steps, blocked
// The plan the window sends back: `steps` and `blocked` required, each
// step's `target`, `change` and `review`, each outcome's `target` and `ok`;
// `error` may be missing or null; other keys are ignored.
[[nodiscard]] Result<Plan> read_plan(const nlohmann::json& value);

// Validates the server, reads the agents' files once and prepares one
// edit per target that needs one ("add" or "edit"), then one "remove" per
// target of `previous` the server dropped whose agent has it. Writes
// nothing. A target listed twice is planned once.
[[nodiscard]] Result<Plan> plan(const fs::path& project, const fs::path& home, const Server& server,
                                const std::optional<Server>& previous);
// Applies each step in order (a failure stops only its own step), then
// appends the blocked outcomes.
std::vector<Outcome> apply(const fs::path& project, const fs::path& home, const Plan& plan);
// Keeps the server's targets that were written or already registered,
// adds back the dropped targets whose removal failed, and stores the
// server, or removes it when no target is left.
void remember(Registry& registry, Server server, const std::optional<Server>& previous,
              const std::vector<Outcome>& outcomes);

// The target's user-level MCP source to write, or "No editable config
// file: " with the source's note or "repair it in the provider, then try
// again".
[[nodiscard]] Result<const connections::Source*> writable(const std::vector<connections::Source>& sources,
                                                          std::string_view target);
// The target's first writable user-level MCP source that exists, else its
// first writable one, else none.
const connections::Source* source(const std::vector<connections::Source>& sources, std::string_view target);
// The prepared change of the named entry in that source; none when the
// agent already has exactly this entry.
[[nodiscard]] Result<std::optional<Step>> step(const fs::path& project, const fs::path& home,
                                               const connections::Source& source, const std::string& target,
                                               const std::string& name, const std::string& action,
                                               nlohmann::json patch);

}  // namespace corvandel::mcp_registry::fanout
