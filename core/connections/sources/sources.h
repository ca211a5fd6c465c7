// Where every agent keeps its MCP servers and plugins, per scope, read
// without changing anything: the fixed table of sources, loading one
// (no links, at most 1 MiB, a revision fingerprint), and the inventory the
// window shows, which names variables and headers but never their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/siphash.h"
#include "core/connections/codec/codec.h"

namespace corvandel::connections {

namespace fs = std::filesystem;
using codec::ConfigFormat;

inline constexpr std::size_t kConfigurationLimit = 1024 * 1024;
inline constexpr std::size_t kSectionEntryLimit = 1000;

// One section of one agent configuration file.
struct Source {
  std::string id;  // provider:path:["key","path"]
  std::string provider;
  std::string scope;
  std::string path;  // root / relative, as displayed text
  std::string kind;  // "mcp", "plugin" or "extension"
  std::string revision;  // empty until loaded
  std::string guidance;
  fs::path root;
  fs::path relative;
  std::vector<std::string> key_path;
  std::optional<std::string> note;
  bool exists = false;
  bool read_only = false;
  ConfigFormat format = ConfigFormat::Json;
};

struct Loaded {
  Source source;
  std::optional<std::string> text;  // none when the file does not exist
  nlohmann::json document;
  // Read from `text` with the document, for an edit of that same text.
  std::shared_ptr<const codec::Syntax> syntax;
};

// One entry as the window sees it.
struct Entry {
  std::string source_id;
  std::string name;
  std::string transport;
  std::optional<bool> enabled;
  std::optional<std::string> toggle_key;
  std::vector<std::string> environment_keys;
  std::vector<std::string> header_keys;
  std::vector<std::string> fields;
  std::uint64_t argument_count = 0;
  std::optional<std::string> endpoint_origin;
  bool editable = false;
  std::optional<std::string> diagnostic;
  bool operator==(const Entry&) const = default;
};
void to_json(nlohmann::ordered_json& out, const Entry& entry);
// Every key but enabled, toggleKey, endpointOrigin and diagnostic is
// required; unknown keys are ignored.
[[nodiscard]] Result<Entry> read_entry(const nlohmann::json& value);

struct Inventory {
  std::vector<Source> sources;
  std::vector<Entry> entries;
};

// Fails with "Project is unavailable", "Home directory is unavailable" or
// "Choose a project first".
[[nodiscard]] Result<std::vector<Source>> sources(const fs::path& project, const fs::path& home);
[[nodiscard]] Result<Loaded> load(Source source);
// A source that cannot be loaded is listed read-only with the reason as its
// note; only the failures of `sources` fail the inventory.
[[nodiscard]] Result<Inventory> inventory(const fs::path& project, const fs::path& home);
Entry entry(const Source& source, const std::string& name, const nlohmann::json& value);
// The sorted, de-duplicated member names of those of the three members of
// `value` that are objects.
std::vector<std::string> keys(const nlohmann::json& value, std::string_view a, std::string_view b,
                              std::string_view c);
// The entry's value as the file holds it, secrets included: for internal
// callers only, never shown as it is.
[[nodiscard]] Result<nlohmann::json> raw_entry(const fs::path& project, const fs::path& home,
                                               std::string_view source_id, const std::string& name);
// Refuses links and anything but plain names on the way from `root` to the
// file; with `create`, makes missing folders (0700).
[[nodiscard]] Result<void> safe_path(const Source& source, bool create);
// SipHash-1-3 under a key drawn once per process: 16 hexadecimal digits,
// comparable only within one run of the program.
std::string fingerprint(std::string_view text);
// The keyed hasher behind `fingerprint`, for input written piece by piece
// (its digest: util::hex16 of finish()).
util::SipHasher13 fingerprint_hasher();

// The section the source's key path leads to in a loaded document, or none.
const nlohmann::json* section(const nlohmann::json& document, const std::vector<std::string>& key_path);

}  // namespace corvandel::connections
