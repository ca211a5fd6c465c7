// A registry server in the shapes other programs expect: each agent's own
// configuration entry (and back), the Hermes snippet for copying, and the
// desktop chat's ACP session entry. Pure functions; objects hold their
// members in ascending key order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry::native {

// The entry under the server's name in the target's MCP section. Variable
// references are written in the agent's own form: OpenCode reads
// "{env:NAME}" where the registry keeps "${NAME}"; Codex and Goose expand
// nothing inside values, so a variable passed on under its own name is
// listed in `env_vars` (Codex) or `env_keys` (Goose), and Codex takes
// "Authorization: Bearer ${NAME}" as `bearer_token_env_var` and a header
// that is exactly "${NAME}" from `env_http_headers`.
nlohmann::json native(const Transport& transport, std::string_view target);
// The members that carry those variable names. An edit that replaces the
// members an entry is made of replaces these too.
inline constexpr std::array<std::string_view, 4> kReferenceKeys = {"env_vars", "bearer_token_env_var",
                                                                   "env_http_headers", "env_keys"};
// The members an agent's entry is made of: a fresh native entry replaces
// them all, so an edit drops those it no longer sets; every other member
// stays as the user or the agent wrote it.
inline constexpr std::array<std::string_view, 16> kReplacedKeys = {
    "type", "command", "args",    "env",     "environment", "cmd",      "envs",     "url",
    "uri",  "serverUrl", "headers", "http_headers", "env_vars", "bearer_token_env_var", "env_http_headers", "env_keys"};
// The merge patch that turns the agent's `existing` entry into `fresh`
// for the replaced members: `fresh`, with null for each replaced member
// (and each name inside a replaced map) that `fresh` no longer has.
nlohmann::json edit_patch(const nlohmann::json& existing, const nlohmann::json& fresh);

// The transport of an agent's entry, or none when the entry cannot be read
// for that target (Goose and unknown targets never can).
std::optional<Transport> from_native(std::string_view target, const nlohmann::json& entry);
// `mcp_servers` → name → the Hermes entry, as block YAML.
std::string hermes_yaml(const Server& server);
// One element of an ACP new-session request's `mcpServers`.
nlohmann::json acp(const Server& server);

// Inserts the value, or leaves the object as it is when the value is an
// empty array or object.
void put(nlohmann::json& object, const std::string& key, nlohmann::json value);
// One {"name", "value"} object per entry, in key order.
nlohmann::json pairs(const StringMap& map);
// The members holding strings; others are skipped.
StringMap string_map(const nlohmann::json& object);
// The elements that are strings, in order; others are skipped.
std::vector<std::string> strings(const nlohmann::json& array);

}  // namespace corvandel::mcp_registry::native
