// A memory tool's MCP fallback rendered as a server entry into one agent
// CLI's own configuration file, returned as the file's whole new text: a
// new file is written whole, an existing one changes only in that entry
// (every other byte, comments included, stays). Credentials appear only as
// "${NAME}" references. Also the servers a configuration already declares,
// and the small optional files the connection steps read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/layout/layout.h"
#include "core/memory/registry/registry.h"

namespace corvandel::memory_connect::render {

using layout::Dialect;

// The stdio bridge to HTTP MCP servers for CLIs that have none of their
// own, pinned so that a connection runs the version reviewed here.
inline constexpr std::string_view kMcpRemote = "mcp-remote@0.15.1";

// The normalised server that is rendered.
struct View {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  bool http = false;
  bool always_load = false;
};

struct FoundServer {
  std::string name;
  std::vector<std::string> tools;
  bool operator==(const FoundServer&) const = default;
};

// The full new text of the configuration file whose current text is
// `text` ("" when it does not exist).
[[nodiscard]] Result<std::string> render(std::string_view text, const layout::CliLayout& row, Dialect dialect,
                                         const memory::registry::McpFallback& fallback);

// The entry for CLI `cli` (its key names differ per CLI).
nlohmann::json server_value(std::string_view cli, const View& view);

// JSON and JSONC: the new text with `entry` merged under `section`.`server`.
[[nodiscard]] Result<std::string> render_json(std::string_view text, const std::vector<std::string>& section,
                                              const std::string& server, const nlohmann::json& entry, bool jsonc);

// Places `entry` at `section`.`server` in `document`, merged over what is
// there; fails with "config section <key> is not an object".
[[nodiscard]] Result<void> insert_server(nlohmann::json& document, const std::vector<std::string>& section,
                                         const std::string& server, const nlohmann::json& entry);
// Merges `source` into `target`: objects member by member, anything else replaced.
void overlay(nlohmann::json& target, const nlohmann::json& source);

// Refuses a secret-looking text outside "${NAME}" references, and a
// reference whose name is not A-Z, 0-9 and "_".
[[nodiscard]] Result<void> require_env_ref(std::string_view value);

// The servers declared under `section` of the file; none for a missing or
// blank file.
[[nodiscard]] Result<std::vector<FoundServer>> configured_servers(const std::filesystem::path& path, Dialect dialect,
                                                                 const std::vector<std::string>& section);

// The text of a regular file of at most 1 MiB, none when nothing is there;
// symbolic links and other kinds of file are refused.
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path);

// The document a configuration text holds (an object; blank text gives an
// empty one), with the dialect's "invalid … configuration" on failure.
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text, Dialect dialect);

}  // namespace corvandel::memory_connect::render
