// The two phases of one discovery call (internal to discover and its
// tests): the agents' configuration files, then the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/memory/discover/discover.h"

namespace corvandel::memory::discover::detail {

using Catalogue = std::vector<registry::ToolRecord>;

// One declaration found in a file, before matching.
struct Server {
  std::string cli;
  std::string scope;  // "user" or "project"
  std::string path;   // display path
  std::string name;   // server key, plugin name, or for a hook the tool id
  std::string command;  // words joined by spaces; for a hook the marker
  std::string url;      // normalised http(s) URL, or empty
  std::optional<SpawnSpec> spawn;  // trusted user files only
  bool enabled = true;
  bool remote = false;
};

// One entry of a server section. Only a trusted entry carries a launch.
Server server_from(std::string_view cli, std::string_view scope, std::string_view path, std::string_view name,
                   const nlohmann::json& entry, bool trusted);

// "unknown:" ids: ASCII digits and lower-case letters kept, capitals
// lowered, every other character "-".
std::string unknown_id(std::string_view name);

struct FileFindings {
  std::vector<Server> servers;
  std::vector<ScanNote> notes;
};

// Every location of the scan table, in order.
FileFindings read_locations(const ScanInput& input, const Catalogue& catalogue);

// A hit of the record itself, before any evidence.
Hit known_candidate(const registry::ToolRecord& record);

// Adds the server's evidence, of `kind`, to the hit with the candidate's
// id, or a new hit.
void upsert(std::vector<Hit>& hits, const Hit& candidate, const Server& server, std::string kind);

// State folders, executables, environment names and ports of every memory
// record.
void add_machine_signals(std::vector<Hit>& hits, const ScanInput& input, const Catalogue& catalogue);

// The instruction files of the first "rules" record that exist.
std::vector<RuleFile> rule_files(const ScanInput& input, const Catalogue& catalogue);

}  // namespace corvandel::memory::discover::detail
