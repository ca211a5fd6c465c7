// OpenCode's own session database, found where OpenCode keeps it and read
// only, never written: OpenCode may be writing it at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::dot::opencode::store {

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The database's path: OPENCODE_DB inside OpenCode's data folder
// ($XDG_DATA_HOME/opencode, else ~/.local/share/opencode), "opencode.db"
// when unset. Nothing without a data folder or for ":memory:". Empty
// variables count as unset.
std::optional<std::filesystem::path> database(const EnvLookup& env);
// The same from this process's environment.
std::optional<std::filesystem::path> database();

// The session's assistant messages in their order, each as JSON; nothing
// when the database cannot be read within its busy time, a message is not
// JSON, or the session has none.
std::optional<std::vector<nlohmann::json>> steps(const std::filesystem::path& database,
                                                 std::string_view session_id);

}  // namespace corvandel::dot::opencode::store
