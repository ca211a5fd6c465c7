/*
 * Holds a fixed table of agent CLIs and answers three questions from it: which row an id names,
 * which MCP file to use under a home folder, and whether a relative path is one of the files a
 * connection may back up. The table is built on first use and not changed afterwards, so pointers
 * from `describe` stay valid while the program runs. An uninstall checks manifest paths against
 * the same backup lists, so a path dropped from them makes it refuse older manifests that name the
 * file.
 */
#include "core/memory/memory_connect/layout/layout.h"

#include <system_error>

#include "core/base/util/text.h"
#include "core/memory/bridge/cli_names.h"

namespace corvandel::memory_connect::layout {

namespace fs = std::filesystem;

namespace {

// Put in `ships` on rows without a mapping; the guards then skip the CLI and quote this text in
// the reason.
constexpr std::string_view kLaterRelease = "0.10.3";

// Leaves `ships` empty, which is what lets the guards go on to a real decision for the CLI.
CliLayout with_files(std::string id, std::string name, std::string config, Dialect dialect, std::string section,
                     std::string instructions, std::vector<std::string> backups) {
  CliLayout row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.config = std::move(config);
  row.dialect = dialect;
  // A path of one key: `mcpServers` means the servers sit directly under that top-level member.
  row.section = {std::move(section)};
  row.instructions = std::move(instructions);
  row.backups = std::move(backups);
  return row;
}

// Leaves `config` and `backups` empty, so `config_target` finds nothing and the row adds no backup
// path.
CliLayout without_files(std::string id, std::string name, std::optional<std::string> ships) {
  CliLayout row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.ships = std::move(ships);
  return row;
}

// Ids must equal the registry's CLI texts exactly, because the guards match a tool's setups to
// rows by comparing the two.
std::vector<CliLayout> build_rows() {
  std::vector<CliLayout> rows;
  rows.push_back(with_files("claude", "Claude Code", ".claude.json", Dialect::Json, "mcpServers", ".claude/CLAUDE.md",
                            {".claude.json", ".claude/settings.json", ".claude/CLAUDE.md"}));
  rows.push_back(with_files("codex", "Codex", ".codex/config.toml", Dialect::Toml, "mcp_servers", ".codex/AGENTS.md",
                            {".codex/config.toml", ".codex/hooks.json", ".codex/AGENTS.md"}));
  rows.push_back(with_files("copilot", "Copilot CLI", ".copilot/mcp-config.json", Dialect::Json, "mcpServers",
                            ".copilot/copilot-instructions.md",
                            {".copilot/mcp-config.json", ".copilot/copilot-instructions.md"}));
  // Both spellings of the file are backed up, since `config_target` may choose either one.
  CliLayout opencode = with_files(
      "opencode", "OpenCode", ".config/opencode/opencode.json", Dialect::Json, "mcp", ".config/opencode/AGENTS.md",
      {".config/opencode/opencode.json", ".config/opencode/opencode.jsonc", ".config/opencode/AGENTS.md"});
  opencode.prefers_jsonc = true;
  rows.push_back(std::move(opencode));
  rows.push_back(without_files("kilo", "Kilo", std::string(kLaterRelease)));
  rows.push_back(with_files("antigravity", "Antigravity", ".gemini/config/mcp_config.json", Dialect::Json,
                            "mcpServers", ".gemini/GEMINI.md",
                            {".gemini/config/mcp_config.json", ".gemini/settings.json", ".gemini/GEMINI.md"}));
  CliLayout pi = with_files("pi", "Pi", ".pi/agent/mcp.json", Dialect::Json, "mcpServers", ".pi/agent/AGENTS.md",
                            {".pi/agent/mcp.json", ".pi/agent/AGENTS.md"});
  // An HTTP server for this CLI is rendered as a local command that is given the URL.
  pi.stdio_bridge = true;
  rows.push_back(std::move(pi));
  rows.push_back(with_files("goose", "Goose", ".config/goose/config.yaml", Dialect::Yaml, "extensions",
                            ".config/goose/.goosehints", {".config/goose/config.yaml", ".config/goose/.goosehints"}));
  rows.push_back(without_files("muse", "Muse", std::string(kLaterRelease)));
  // The MCP entry goes to `mcp.json`; `config.toml` is listed only so that it can be backed up and
  // restored.
  CliLayout kimi = with_files("kimi", "Kimi", ".kimi-code/mcp.json", Dialect::Json, "mcpServers",
                              ".kimi-code/AGENTS.md",
                              {".kimi-code/config.toml", ".kimi-code/mcp.json", ".kimi-code/AGENTS.md"});
  kimi.stdio_bridge = true;
  rows.push_back(std::move(kimi));
  // Instructions go to Claude Code's file, so that file appears among this row's backups as well
  // as in the `claude` row.
  CliLayout grok = with_files("grok", "Grok Build", ".grok/config.toml", Dialect::Toml, "mcp_servers",
                              ".claude/CLAUDE.md", {".grok/config.toml", ".claude/CLAUDE.md", ".claude.json"});
  // When Claude Code is in the same request, the guards leave this CLI's own files alone.
  grok.reads_claude = true;
  rows.push_back(std::move(grok));
  rows.push_back(with_files("hermes", "Hermes", ".hermes/config.yaml", Dialect::Yaml, "mcp_servers",
                            ".hermes/AGENTS.md", {".hermes/config.yaml", ".hermes/AGENTS.md"}));
  rows.push_back(with_files("gemini", "Gemini CLI", ".gemini/settings.json", Dialect::Json, "mcpServers",
                            ".gemini/GEMINI.md", {".gemini/settings.json", ".gemini/GEMINI.md"}));
  rows.push_back(with_files("cursor", "Cursor", ".cursor/mcp.json", Dialect::Json, "mcpServers",
                            ".cursor/rules/corvandel-memory.md",
                            {".cursor/mcp.json", ".cursor/hooks.json", ".cursor/rules/corvandel-memory.md"}));
  rows.push_back(without_files("cline", "Cline", std::string(kLaterRelease)));
  // No release is named, so the guards recognise this row by its id and give a reason of its own.
  rows.push_back(without_files("freebuff", "Freebuff", std::nullopt));
  return rows;
}

// claude-mem's own files, which its one-click install writes.
constexpr std::string_view kClaudeMemFiles[] = {".claude-mem/settings.json", ".claude-mem/telemetry.json",
                                                 ".local/bin/claude-mem"};

// Component by component, with empty components (from doubled separators)
// left out; "." and ".." stay, so they never match a listed file.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

const std::vector<CliLayout>& rows() {
  // Initialised once, on the first call, even when several threads arrive together.
  static const std::vector<CliLayout> table = build_rows();
  return table;
}

Result<std::string> parse_cli(std::string_view name) {
  if (auto id = memory::bridge::canonical_cli(name)) return std::move(*id);
  return fail("unknown CLI " + util::ascii_lower(util::trim(name)));
}

// Compares ids exactly; other spellings have to go through `parse_cli` first.
const CliLayout* describe(std::string_view id) {
  for (const auto& row : rows()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::optional<ConfigTarget> config_target(const fs::path& home, const CliLayout& layout) {
  if (layout.prefers_jsonc) {
    // The path is written out here, not taken from the row, so setting `prefers_jsonc` on another
    // row would still lead to this file.
    const fs::path jsonc = home / ".config/opencode/opencode.jsonc";
    std::error_code error;
    (void)fs::status(jsonc, error);  // only whether it can be examined matters
    // A missing file sets `error` too, so absence, a dangling link and a folder that cannot be
    // searched all fall back to `opencode.json`.
    if (!error) return ConfigTarget{jsonc, Dialect::Jsonc};
    return ConfigTarget{home / ".config/opencode/opencode.json", Dialect::Json};
  }
  if (!layout.config) return std::nullopt;
  return ConfigTarget{home / *layout.config, layout.dialect};
}

bool is_backup_target(const fs::path& relative) {
  // Only whole relative paths can match: a leading root is refused before the components are
  // compared.
  if (relative.is_absolute() || relative.has_root_path()) return false;
  const auto wanted = components(relative);
  // `.claude//settings.json` matches `.claude/settings.json`, while `x/.claude.json` has one
  // component too many and `.claude/../.claude.json` keeps its dots, so neither of those matches.
  auto listed = [&](std::string_view entry) { return components(fs::path(entry)) == wanted; };
  for (const auto& row : rows()) {
    for (const auto& backup : row.backups) {
      if (listed(backup)) return true;
    }
  }
  // These belong to a tool and not to a CLI, so no row lists them.
  for (auto file : kClaudeMemFiles) {
    if (listed(file)) return true;
  }
  return false;
}

}  // namespace corvandel::memory_connect::layout
