// The memory-tool records of the built-in catalogue: which memory tools
// exist, how an installed copy is recognised, how each agent CLI sets one
// up natively and which MCP server stands in elsewhere. Records are read
// from TOML by a strict reader (unknown keys refused in every table) and
// then checked; both steps fail with a RegistryError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::memory::registry {

// The agent CLIs a memory tool can be set up for; distinct from the agents
// the program runs (four of these are not among them, and Antigravity is
// "antigravity" here).
enum class CliId {
  Claude,
  Codex,
  Copilot,
  Opencode,
  Kilo,
  Antigravity,
  Pi,
  Goose,
  Muse,
  Kimi,
  Grok,
  Hermes,
  Gemini,
  Cursor,
  Cline,
  Freebuff,
};

inline constexpr std::array<CliId, 16> kCliIds = {CliId::Claude, CliId::Codex,       CliId::Copilot, CliId::Opencode,
                                                  CliId::Kilo,   CliId::Antigravity, CliId::Pi,      CliId::Goose,
                                                  CliId::Muse,   CliId::Kimi,        CliId::Grok,    CliId::Hermes,
                                                  CliId::Gemini, CliId::Cursor,      CliId::Cline,   CliId::Freebuff};

// The lower-case text records and messages use ("claude", "antigravity").
std::string_view cli_text(CliId cli);
// Exactly one of the sixteen texts, case-sensitive.
std::optional<CliId> parse_cli(std::string_view text);

enum class ToolKind {
  Memory,  // "memory": discovery looks for it; it can become a status candidate
  Rules,   // "rules": the agents' own instruction files, listed beside the decision
};

std::string_view kind_text(ToolKind kind);

struct Capabilities {
  bool capture = false;
  bool recall = false;
  bool operator==(const Capabilities&) const = default;
};

// "capture+recall", "capture", "recall" or "none".
std::string_view capability_label(Capabilities capabilities);

// The port of a tool's local worker: base + (uid mod mod_uid), capped.
struct PortFormula {
  std::uint16_t base = 0;
  std::uint16_t mod_uid = 0;  // 0: no offset
  std::string settings_file;  // relative to the home folder; "" for none
  std::string settings_key;   // JSON member (and environment variable) holding a chosen port
  bool operator==(const PortFormula&) const = default;
};

// base when mod_uid is 0, else base + uid % mod_uid, at most 65535.
std::uint16_t worker_port(const PortFormula& formula, std::uint32_t uid);

// How an installed copy is recognised; every list may be empty.
struct DetectionSignature {
  std::vector<std::string> mcp_names;
  std::vector<std::string> command_markers;
  std::vector<std::string> url_markers;
  std::vector<std::string> binaries;
  std::vector<std::string> state_dirs;  // relative to home; a trailing "*" matches a name prefix
  std::vector<std::string> env_names;
  std::vector<std::uint16_t> ports;
  std::optional<PortFormula> port_formula;
  std::vector<std::string> plugin_ids;
  std::vector<std::string> hook_markers;
  std::vector<std::string> tools_list_markers;
  std::vector<std::string> instruction_files;       // relative to a project (rules records)
  std::vector<std::string> user_instruction_files;  // relative to home (rules records)
  bool operator==(const DetectionSignature&) const = default;
};

// One argument vector: the program, then each argument.
using Command = std::vector<std::string>;

// The release whose native setups this program runs: "0.10.2".
std::string_view ships_now();
// The default role of a native setup: "preferred".
std::string_view preferred_role();

// One agent CLI's native integration of a tool.
struct NativeSetup {
  CliId cli = CliId::Claude;
  std::vector<Command> commands;    // run in order; never a shell
  std::vector<std::string> in_app;  // typed by the user inside the agent; never run
  std::string source_url;
  Capabilities capabilities;
  std::optional<CliId> inherits;  // the CLI whose configuration this one also reads
  std::string ships = std::string(ships_now());
  std::string role = std::string(preferred_role());  // "preferred" or "alternate"
  bool verified = true;
  std::vector<std::string> placeholders;  // names written "{name}" in commands
  std::string notes;
  bool operator==(const NativeSetup&) const = default;
};

// The MCP server entry for a CLI without a usable native setup.
struct McpFallback {
  std::string server_name;
  std::string transport;  // "stdio" or "http"
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_names;  // for "http" the first is the credential variable
  bool always_load = false;
  std::string source_url;
  std::string notes;
  bool operator==(const McpFallback&) const = default;
};

struct RecommendedSetting {
  std::string name;
  std::string value;
  std::string source_url;
  std::string notes;
  bool operator==(const RecommendedSetting&) const = default;
};

// One catalogue record, fields in the record's declared order.
struct ToolRecord {
  std::uint32_t format = 1;
  std::string id;
  std::string name;
  std::string summary;
  std::string docs_url;
  ToolKind kind = ToolKind::Memory;
  Capabilities capabilities;
  DetectionSignature detection;
  std::vector<NativeSetup> native;
  std::optional<McpFallback> mcp_fallback;
  std::vector<RecommendedSetting> recommended_settings;
  bool operator==(const ToolRecord&) const = default;
};

// The catalogue's one error: the failing record's file name (or "registry"
// for the catalogue as a whole) and one phrase. It travels as the typed
// cause of an Error whose message is text().
struct RegistryError {
  std::string source;
  std::string message;

  std::string text() const;  // source + ": " + message
  Error to_error() const;
};

// The exact package ("<id>@<version>") the record's native commands run,
// none when no command names one. The claude-mem bridge talks to workers of
// that version or newer, so what an install sets up is what it reaches.
std::optional<std::string> pinned_native_package(const ToolRecord& record);

// Reads one record (TOML) and runs validate(). Every failure is an Error
// carrying a RegistryError with `source`; a reading failure's message is
// "does not match the registry format (<reader's description>)".
[[nodiscard]] Result<ToolRecord> parse_tool(std::string_view source, std::string_view toml_text);

// The checks after reading, in order: format, id, docs_url, each native
// setup, the MCP fallback, each recommended setting, the detection
// environment names. The first failure wins.
[[nodiscard]] Result<void> validate(std::string_view source, const ToolRecord& record);

// Passes when the value begins with exactly "https://"; else
// "<label> must be an https URL".
[[nodiscard]] Result<void> require_https(std::string_view source, std::string_view label, std::string_view value);
// An ASCII capital, then capitals, digits and "_"; else
// "<name> is not an environment variable name".
[[nodiscard]] Result<void> require_env_name(std::string_view source, std::string_view name);

}  // namespace corvandel::memory::registry
