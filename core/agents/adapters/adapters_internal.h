// Internal to the adapters module (and its tests): the small helpers
// several of its files or its tests reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/auth.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::auth {

// The first of the names whose variable holds more than white space.
std::optional<std::string> env_credential(const std::vector<std::string>& names);

// Judges an agent's auth.json by its presence and top-level shape only;
// `env_hint` says that environment keys may stand in for a missing file.
AuthStatus json_auth(const std::filesystem::path& path, bool env_hint);

}  // namespace corvandel::adapters::auth

namespace corvandel::adapters::commands {

// The command line with `extra` appended as one more element when present.
std::vector<std::string> with_optional(std::vector<std::string> argv, const std::optional<std::string>& extra);

}  // namespace corvandel::adapters::commands

namespace corvandel::adapters::install {

// The number before the first dot of the first run of digits and dots.
std::optional<std::uint64_t> leading_major(std::string_view text);

}  // namespace corvandel::adapters::install
