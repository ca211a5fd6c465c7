// Where each agent CLI keeps the files a memory connection touches: its MCP
// configuration (path, dialect, the key path of its servers), its
// instruction file and the files backed up before a connection. Paths are
// relative to the user's home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::memory_connect::layout {

enum class Dialect { Json, Jsonc, Toml, Yaml };

struct CliLayout {
  std::string id;    // the catalogue's CLI id
  std::string name;  // shown in reasons, notes and step labels
  std::optional<std::string> config;
  std::optional<std::string> instructions;
  std::optional<std::string> ships;  // the release that brings this CLI's mapping
  std::vector<std::string> section;  // keys from the top of the file to the servers
  std::vector<std::string> backups;
  Dialect dialect = Dialect::Json;  // JSON where there is no file; nothing reads it
  bool stdio_bridge = false;        // HTTP servers only through a local stdio bridge
  bool reads_claude = false;        // also reads the Claude Code folder
  bool prefers_jsonc = false;       // the JSONC variant of the file wins when it exists
};

// The sixteen rows, in the catalogue's CLI order.
const std::vector<CliLayout>& rows();

// The canonical id of a name the user typed; "unknown CLI <name>" (trimmed,
// lower-cased) otherwise.
[[nodiscard]] Result<std::string> parse_cli(std::string_view name);

// The row whose id is exactly `id`, or null.
const CliLayout* describe(std::string_view id);

struct ConfigTarget {
  std::filesystem::path path;
  Dialect dialect = Dialect::Json;
};

// The CLI's MCP configuration file under `home` (it need not exist), or
// none for a CLI without one.
std::optional<ConfigTarget> config_target(const std::filesystem::path& home, const CliLayout& layout);

// Whether a home-relative path is a file some connection may have backed
// up; absolute paths, ".." and mere suffixes are refused.
bool is_backup_target(const std::filesystem::path& relative);

}  // namespace corvandel::memory_connect::layout
