// Internal to mcp_registry: variable references in each agent's own form.
// The registry keeps "${NAME}"; OpenCode reads "{env:NAME}"; Codex and
// Goose expand nothing inside values and name the variables instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry::references {

bool is_env_name(std::string_view name);

std::string to_opencode(std::string_view text);
std::string from_opencode(std::string_view text);

// The variables a text references as "${NAME}" or "{env:NAME}", in the
// order they appear.
std::vector<std::string> referenced_names(std::string_view text);
// The text with each such reference replaced by the value `value_of` gives
// for its name; a reference it gives none for stays as written.
std::string resolve(std::string_view text,
                    const std::function<std::optional<std::string>(std::string_view name)>& value_of);

// The NAME of a value that is exactly "${NAME}".
std::optional<std::string> whole_reference(std::string_view value);

// Variables whose value is exactly a reference to a variable of their own
// name are passed on by name; the rest keep their values.
struct PassedVariables {
  StringMap kept;
  std::vector<std::string> names;
};
PassedVariables split_passed(const StringMap& env);

// Codex's HTTP headers: "Authorization: Bearer ${NAME}" as
// `bearer_token_env_var`, a header that is exactly "${NAME}" in
// `env_http_headers`, every other header as written.
struct CodexHeaders {
  StringMap kept;
  std::optional<std::string> bearer_variable;
  StringMap from_variables;  // header name → variable name
};
CodexHeaders split_codex_headers(const StringMap& headers);

}  // namespace corvandel::mcp_registry::references
