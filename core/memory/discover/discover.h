// Which memory tools the user already has, and where each was seen: the
// agents' own configuration files in the home and project folders (MCP
// servers, plugins, hook commands) and the machine (state folders,
// executables on PATH, environment names, local ports), matched against
// the catalogue's detection markers. Discovery only reads: it writes no
// file, starts no program, and turns every file it cannot use into a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/memory/registry/registry.h"
#include "core/memory/status/report.h"

namespace corvandel::memory::discover {

using status::Evidence;
using status::RuleFile;
using status::ScanNote;
using status::SpawnSpec;

// What one scan is given.
struct ScanInput {
  std::filesystem::path home;     // the user's home folder, not the Corvandel home
  std::filesystem::path project;
  std::vector<std::filesystem::path> path_dirs;  // PATH's folders, in order
  std::set<std::string> env_names;               // names of the process's variables
  std::set<std::uint16_t> listening_ports;       // ports already known to be open
  bool probe_ports = false;                      // may local ports be tried with a TCP connect
};

// One tool seen, with every sighting.
struct Hit {
  std::string id;    // catalogue id, or "unknown:" and a name
  std::string name;
  std::vector<Evidence> evidence;
  std::vector<std::string> also_visible_to;
  std::optional<SpawnSpec> spawn;  // the first launch seen in a trusted user file
  bool known = false;
  bool capture = false;
  bool recall = false;
  bool remote = false;  // some server of the hit has a URL and no program
  bool operator==(const Hit&) const = default;
};

struct Discovery {
  std::vector<Hit> hits;  // by id
  std::vector<RuleFile> rule_files;
  std::vector<ScanNote> notes;  // in scan-table order
};

// Never fails: files it cannot use give notes.
Discovery discover(const ScanInput& input, const std::vector<registry::ToolRecord>& catalogue);

// A port as a settings file writes it: a JSON integer from 0 to 65535, or
// a text of decimal digits (one leading "+" allowed) within that range.
std::optional<std::uint16_t> parse_port(const nlohmann::json& value);

// Adds, in setup order, each CLI whose native setup of `record` rides on
// the setup of a CLI seen in `evidence`, unless already listed.
void add_inheriting_clis(const registry::ToolRecord& record, const std::vector<Evidence>& evidence,
                         std::vector<std::string>& also_visible_to);

// Both compared in ASCII lower case; a short marker (at most 5 bytes, none
// of "-./@_") must equal a whole run of letters and digits, any other may
// occur anywhere. Empty text or marker never matches.
bool marker_hit(std::string_view text, std::string_view marker);

}  // namespace corvandel::memory::discover
