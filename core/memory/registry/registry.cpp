/*
 * Turns one TOML text into a checked tool record and answers small questions about records.
 * parse_tool has the reader build the record and then passes it to validate, which applies the
 * rules on content that types cannot express and stops at the first breach. Refusals made here go
 * through RegistryError, so their text starts with the source name. The CLI text table and kCliIds
 * share one index order, on which cli_text and parse_cli depend.
 */
#include "core/memory/registry/registry.h"

#include <algorithm>

#include "core/base/util/text.h"
#include "core/connections/mcp_registry/mcp_registry.h"
#include "core/memory/registry/reader.h"

namespace corvandel::memory::registry {
namespace {

// Indexed by the numeric value of CliId, so a new entry must take the same position here, in the
// enum and in kCliIds.
constexpr std::array<std::string_view, 16> kCliTexts = {
    "claude", "codex", "copilot", "opencode", "kilo",   "antigravity", "pi",    "goose",
    "muse",   "kimi",  "grok",    "hermes",   "gemini", "cursor",      "cline", "freebuff"};

// The refusal text in check_native spells out both permitted versions, so it has to change along
// with this value and ships_now().
constexpr std::string_view kShipsNext = "0.10.3";
constexpr std::string_view kAlternateRole = "alternate";

// Key prefixes of an AI provider ("sk-") and of Honcho ("hch-"), compared
// after ASCII lower-casing.
constexpr std::array<std::string_view, 4> kSecretMarkers = {"sk-", "hch-", "api_key", "bearer "};
// Counted in bytes and inclusive: 80 pass, 81 are treated as a secret.
constexpr std::size_t kLongestPlainValue = 80;

tl::unexpected<Error> refuse(std::string_view source, std::string message) {
  return fail(RegistryError{std::string(source), std::move(message)}.to_error());
}

// Accepts "my-tool2" but not "", "-tool", "tool-", "my--tool" or "Tool".
bool valid_id(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-' || id.find("--") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Errs on the side of refusing: a marker counts anywhere in the value, not just at its start, so
// "task-1" is refused because it contains "sk-".
bool looks_secret(std::string_view value) {
  if (value.size() > kLongestPlainValue) return true;
  const std::string lowered = util::ascii_lower(value);
  return std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                     [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

// True for a command without arguments as well, since any_of alone would be false on an empty
// list.
bool empty_or_multiline(const Command& command) {
  return command.empty() || std::any_of(command.begin(), command.end(), [](const std::string& argument) {
           return argument.empty() || argument.find('\n') != std::string::npos;
         });
}

Result<void> check_native(std::string_view source, const NativeSetup& setup) {
  TRY(require_https(source, "native source_url", setup.source_url));
  const std::string cli(cli_text(setup.cli));
  if (setup.role != preferred_role() && setup.role != kAlternateRole) {
    return refuse(source, "native role for " + cli + " must be preferred or alternate");
  }
  if (setup.ships != ships_now() && setup.ships != kShipsNext) {
    return refuse(source, "native ships for " + cli + " must be 0.10.2 or 0.10.3");
  }
  if (std::any_of(setup.commands.begin(), setup.commands.end(), empty_or_multiline)) {
    return refuse(source, "a " + cli + " command has an empty or multiline argument");
  }
  return {};
}

Result<void> check_fallback(std::string_view source, const McpFallback& fallback) {
  TRY(require_https(source, "mcp_fallback source_url", fallback.source_url));
  if (fallback.transport != "stdio" && fallback.transport != "http") {
    return refuse(source, "mcp_fallback transport must be stdio or http");
  }
  // Both characters are refused anywhere in the url, as a query or userinfo could carry
  // credentials. An empty url, the case when none is given, passes.
  if (fallback.url.find_first_of("?@") != std::string::npos) {
    return refuse(source, "mcp_fallback url must not carry a query or userinfo");
  }
  for (const auto& name : fallback.env_names) TRY(require_env_name(source, name));
  return {};
}

Result<void> check_setting(std::string_view source, const RecommendedSetting& setting) {
  TRY(require_https(source, "recommended setting source", setting.source_url));
  TRY(require_env_name(source, setting.name));
  if (looks_secret(setting.value)) {
    return refuse(source, "recommended setting " + setting.name + " has a secret-looking value");
  }
  return {};
}

}  // namespace

std::string_view cli_text(CliId cli) { return kCliTexts[static_cast<std::size_t>(cli)]; }

std::optional<CliId> parse_cli(std::string_view text) {
  const auto* found = std::find(kCliTexts.begin(), kCliTexts.end(), text);
  if (found == kCliTexts.end()) return std::nullopt;
  return kCliIds[static_cast<std::size_t>(found - kCliTexts.begin())];
}

std::string_view kind_text(ToolKind kind) { return kind == ToolKind::Rules ? "rules" : "memory"; }

std::string_view capability_label(Capabilities capabilities) {
  if (capabilities.capture && capabilities.recall) return "capture+recall";
  if (capabilities.capture) return "capture";
  if (capabilities.recall) return "recall";
  return "none";
}

// Spreads users over mod_uid ports from base upwards: base 4000, mod_uid 50 and uid 1001 give
// 4001.
std::uint16_t worker_port(const PortFormula& formula, std::uint32_t uid) {
  // A zero modulus would make the remainder below undefined.
  if (formula.mod_uid == 0) return formula.base;
  // The sum is formed in 32 bits and capped before narrowing: base 65500 plus a remainder of 99 is
  // 65599, which becomes 65535 instead of wrapping to 63.
  const std::uint32_t port = std::uint32_t{formula.base} + uid % formula.mod_uid;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(port, 65535));
}

std::optional<std::string> pinned_native_package(const ToolRecord& record) {
  const std::string prefix = record.id + "@";
  for (const auto& setup : record.native) {
    for (const auto& command : setup.commands) {
      for (const auto& arg : command) {
        if (arg.starts_with(prefix) && arg.size() > prefix.size()) return arg;
      }
    }
  }
  return std::nullopt;
}

std::string_view ships_now() { return "0.10.2"; }
std::string_view preferred_role() { return "preferred"; }

std::string RegistryError::text() const { return source + ": " + message; }

Error RegistryError::to_error() const { return Error::with_cause(*this, text()); }

// Validation runs only on a record that was read completely. Reader errors are wrapped so that
// they too name the source.
Result<ToolRecord> parse_tool(std::string_view source, std::string_view toml_text) {
  auto record = detail::read_record(toml_text);
  if (!record) {
    return refuse(source, "does not match the registry format (" + record.error().message() + ")");
  }
  TRY(validate(source, *record));
  return std::move(*record);
}

// The format comes first, since the other rules are those of format 1. Uniqueness of ids needs the
// whole catalogue and is checked in load_records.
Result<void> validate(std::string_view source, const ToolRecord& record) {
  if (record.format != 1) {
    return refuse(source, "format is " + std::to_string(record.format) + ", the supported format is 1");
  }
  if (!valid_id(record.id)) return refuse(source, "id must be lowercase ascii words separated by hyphens");
  TRY(require_https(source, "docs_url", record.docs_url));
  for (const auto& setup : record.native) TRY(check_native(source, setup));
  if (record.mcp_fallback) TRY(check_fallback(source, *record.mcp_fallback));
  for (const auto& setting : record.recommended_settings) TRY(check_setting(source, setting));
  for (const auto& name : record.detection.env_names) TRY(require_env_name(source, name));
  return {};
}

Result<void> require_https(std::string_view source, std::string_view label, std::string_view value) {
  if (value.starts_with("https://")) return {};
  return refuse(source, std::string(label) + " must be an https URL");
}

// Applies the naming rule of mcp_registry, so both registries accept the same names, and adds the
// source to its message.
Result<void> require_env_name(std::string_view source, std::string_view name) {
  auto checked = mcp_registry::require_env_name(name);
  if (checked) return {};
  return refuse(source, checked.error().message());
}

}  // namespace corvandel::memory::registry
