// One entry as the window sees it: names and counts, never values.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/base/util/json_read.h"
#include "core/base/util/siphash.h"
#include "core/base/util/url.h"
#include "core/connections/sources/sources.h"

namespace corvandel::connections {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Sources other than MCP answer with their kind. For MCP a "type" string decides alone: one not
// listed gives "other" even beside a "command". Without such a string the members decide, and a
// command wins over a URL.
std::string transport_of(const Source& source, const json& value) {
  if (source.kind != "mcp") return source.kind;
  if (!value.is_object()) return "unknown";
  if (auto type = value.find("type"); type != value.end() && type->is_string()) {
    const auto& text = type->get_ref<const std::string&>();
    if (text == "sse") return "sse";
    if (text == "http" || text == "remote" || text == "streamable_http" || text == "streamable-http") return "http";
    if (text == "stdio" || text == "local") return "stdio";
    if (text == "builtin") return "builtin";
    return "other";
  }
  if (value.contains("command") || value.contains("cmd")) return "stdio";
  if (value.contains("url") || value.contains("serverUrl")) return "http";
  return "unknown";
}

// A missing member, one that is no boolean and a value that is no object all give none, so the
// callers' defaults cover the three alike: "enabled": "no" counts as enabled for Codex.
std::optional<bool> boolean_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto member = value.find(key);
  if (member == value.end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// The order of the tests matters: Codex has the same switch for every kind of source, so it comes
// before the branch that leaves other non-MCP entries without one. An MCP provider not named here
// gets no switch either.
void set_toggle(Entry& out, const Source& source, const json& value) {
  const bool mcp = source.kind == "mcp";
  if (source.provider == "codex") {
    out.toggle_key = "enabled";
    out.enabled = boolean_member(value, "enabled").value_or(true);
  } else if (!mcp && source.provider == "claude" && source.kind == "plugin") {
    out.toggle_key = "value";
    // The plugin's entry is itself the boolean. For another shape the switch is named but its
    // state stays unset.
    if (value.is_boolean()) out.enabled = value.get<bool>();
  } else if (!mcp) {
    // no on/off state
  } else if (source.provider == "agy") {
    // The switch is stored the other way round here, so a missing "disabled" means enabled and
    // true means off.
    out.toggle_key = "disabled";
    out.enabled = !boolean_member(value, "disabled").value_or(false);
  } else if (source.provider == "goose" || source.provider == "opencode") {
    out.toggle_key = "enabled";
    out.enabled = boolean_member(value, "enabled").value_or(true);
  }
}

// The first of the three members that holds a string decides; if it is no http or https URL the
// answer is none and the later ones are not tried. Just the origin is given out, because a path or
// query may carry a secret.
std::optional<std::string> endpoint_origin(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"url", "serverUrl", "uri"}) {
    auto member = value.find(key);
    if (member == value.end() || !member->is_string()) continue;
    auto url = util::parse_url(member->get_ref<const std::string&>());
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return util::origin(*url);
  }
  return std::nullopt;
}

// Values that are no objects pass in three cases: a boolean for a Claude plugin, an entry of an
// extension source and an entry from OpenCode. Elsewhere entry() turns a refusal into the
// diagnostic, which also blocks editing.
bool shape_accepted(const Source& source, const json& value) {
  if (value.is_object()) return true;
  if (source.provider == "claude" && source.kind == "plugin" && value.is_boolean()) return true;
  return source.kind == "extension" || source.provider == "opencode";
}

// An "args" array is counted as it is, even when empty. Otherwise a "command" array is used, whose
// first element is the program: ["npx", "-y", "pkg"] has 2 arguments.
std::uint64_t argument_count(const json& value) {
  if (!value.is_object()) return 0;
  if (auto args = value.find("args"); args != value.end() && args->is_array()) return args->size();
  if (auto command = value.find("command"); command != value.end() && command->is_array()) {
    // The size is unsigned, so without the test an empty array would wrap round to a huge count.
    return command->empty() ? 0 : command->size() - 1;
  }
  return 0;
}

// The fingerprint key: drawn once, on first use, by whichever thread asks
// first.
const std::array<std::uint64_t, 2>& revisions_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::array<std::uint64_t, 2> drawn{};
    // Stops the process when no random bytes can be had, so that no fingerprint is made with a key
    // that was not drawn.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), sizeof drawn) != 1) std::abort();
    return drawn;
  }();
  return key;
}

}  // namespace

// Each hasher starts from the same key, so equal bytes give equal results within one run. Another
// run draws another key, so fingerprints must not be stored and compared later.
util::SipHasher13 fingerprint_hasher() {
  const auto& key = revisions_key();
  return util::SipHasher13(key[0], key[1]);
}

std::string fingerprint(std::string_view text) {
  util::SipHasher13 hasher = fingerprint_hasher();
  hasher.write(text);
  return util::hex16(hasher.finish());
}

// Gathers the member names of up to three maps into one list and leaves their values out. "env"
// with B and A and "environment" with A give A, B.
std::vector<std::string> keys(const json& value, std::string_view a, std::string_view b, std::string_view c) {
  std::vector<std::string> names;
  if (!value.is_object()) return names;
  for (std::string_view member_name : {a, b, c}) {
    auto member = value.find(std::string(member_name));
    if (member == value.end() || !member->is_object()) continue;
    for (const auto& [name, ignored] : member->items()) names.push_back(name);
  }
  // unique drops just neighbouring repeats, so the names have to be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Neither the value nor its members' contents are copied whole: what leaves here is names, a
// count, the origin and the switch.
Entry entry(const Source& source, const std::string& name, const json& value) {
  Entry out;
  out.source_id = source.id;
  out.name = name;
  out.transport = transport_of(source, value);
  set_toggle(out, source, value);
  out.endpoint_origin = endpoint_origin(value);
  if (!shape_accepted(source, value)) out.diagnostic = "Entry has an unsupported shape; use the provider's configuration editor";
  out.environment_keys = keys(value, "env", "envs", "environment");
  out.header_keys = keys(value, "headers", "http_headers", "env_http_headers");
  if (value.is_object()) {
    for (const auto& [member, ignored] : value.items()) out.fields.push_back(member);
  }
  out.argument_count = argument_count(value);
  // Has to come after set_toggle and the shape test, since it reads what both have set. An MCP
  // entry needs no switch to be editable; one of another kind does, as the switch is what can be
  // changed there.
  out.editable = !out.diagnostic && !source.read_only && (source.kind == "mcp" || out.toggle_key.has_value());
  return out;
}

// nlohmann finds this by its name and argument types, so the signature must stay. An unset
// optional is written as null, which keeps every member present.
void to_json(ordered_json& out, const Entry& entry) {
  auto optional = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
  out = ordered_json::object();
  out["sourceId"] = entry.source_id;
  out["name"] = entry.name;
  out["transport"] = entry.transport;
  out["enabled"] = optional(entry.enabled);
  out["toggleKey"] = optional(entry.toggle_key);
  out["environmentKeys"] = entry.environment_keys;
  out["headerKeys"] = entry.header_keys;
  out["fields"] = entry.fields;
  out["argumentCount"] = entry.argument_count;
  out["endpointOrigin"] = optional(entry.endpoint_origin);
  out["editable"] = entry.editable;
  out["diagnostic"] = optional(entry.diagnostic);
}

// Reads back what to_json writes, so a member renamed in one has to be renamed in the other. The
// four that may be null there are read as optional; the rest are required.
Result<Entry> read_entry(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Entry"));
  Entry out;
  out.source_id = TRY(reader.required<std::string>("sourceId"));
  out.name = TRY(reader.required<std::string>("name"));
  out.transport = TRY(reader.required<std::string>("transport"));
  out.enabled = TRY(reader.optional<bool>("enabled"));
  out.toggle_key = TRY(reader.optional<std::string>("toggleKey"));
  out.environment_keys = TRY(reader.required<std::vector<std::string>>("environmentKeys"));
  out.header_keys = TRY(reader.required<std::vector<std::string>>("headerKeys"));
  out.fields = TRY(reader.required<std::vector<std::string>>("fields"));
  out.argument_count = TRY(reader.required<std::uint64_t>("argumentCount"));
  out.endpoint_origin = TRY(reader.optional<std::string>("endpointOrigin"));
  out.editable = TRY(reader.required<bool>("editable"));
  out.diagnostic = TRY(reader.optional<std::string>("diagnostic"));
  return out;
}

}  // namespace corvandel::connections
