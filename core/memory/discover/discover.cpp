/*
 * Turns what the configuration files declare into one hit per tool. `discover` passes each enabled
 * server to `match`, which ranks it against the catalogue's memory tools, and `upsert` gathers the
 * sightings by id in one shared list. Machine signals join the same list next. Evidence order,
 * inheriting CLIs and the final sort come after that, because they depend on the complete list.
 */
#include "core/memory/discover/discover.h"

#include <algorithm>
#include <array>

#include "core/base/util/text.h"
#include "core/memory/discover/discover_internal.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory::discover {
namespace {

using detail::Catalogue;
using detail::Server;
using registry::ToolKind;
using registry::ToolRecord;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Splits the text into runs of ASCII letters and digits and compares each run whole. "mcp-mem0
// run" has the runs mcp, mem0 and run. Bytes outside ASCII separate runs.
bool whole_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_ascii_alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

// Words that make an unmatched server look like a memory server, in order.
constexpr std::array<std::string_view, 15> kMemoryWords = {
    "memory",  "mem0",   "openmemory",      "honcho",          "supermemory",  "graphiti",   "zep",        "gbrain",
    "remember", "recall", "knowledge-graph", "knowledge_graph", "basic-memory", "claude-mem", "mcp-memory"};

bool any_hit(std::string_view text, const std::vector<std::string>& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](const auto& marker) { return marker_hit(text, marker); });
}

// The highest rule a server meets for one record; 0 for none.
int strength(const Server& server, const ToolRecord& record) {
  const auto& detection = record.detection;
  // The rules run from strongest to weakest, so the first that holds is the highest. An MCP name
  // must be equal apart from case, while the other rules look for markers inside the text.
  for (const auto& name : detection.mcp_names) {
    if (util::equals_ignoring_ascii_case(server.name, name)) return 5;
  }
  if (any_hit(server.command, detection.command_markers) || any_hit(server.name, detection.command_markers) ||
      any_hit(server.url, detection.url_markers)) {
    return 4;
  }
  if (any_hit(server.name, detection.plugin_ids) || any_hit(server.command, detection.hook_markers)) return 3;
  return 0;
}

std::string evidence_kind(const Server& server) {
  if (server.command.empty() && server.url.empty()) return "plugin";
  if (server.spawn || !server.url.empty()) return "mcp";
  return "hook";
}

// Goes through marker_hit, so the short words keep their whole-word rule: "zep" hits "zep-mcp" but
// not "zephyr".
bool looks_like_memory(const Server& server) {
  const std::string text = server.name + " " + server.command + " " + server.url;
  return std::any_of(kMemoryWords.begin(), kMemoryWords.end(),
                     [&](std::string_view word) { return marker_hit(text, word); });
}

void match(std::vector<Hit>& hits, const Server& server, const Catalogue& catalogue) {
  int best = 0;
  std::vector<const ToolRecord*> kept;
  for (const auto& record : catalogue) {
    if (record.kind != ToolKind::Memory) continue;
    const int found = strength(server, record);
    // Keeps the records tied for the best strength. For strengths 3, 5, 4, 5 the first 5 clears
    // the 3, the 4 is skipped and both 5s stay, so each of those two tools receives the sighting.
    if (found == 0 || found < best) continue;
    if (found > best) kept.clear();
    best = found;
    kept.push_back(&record);
  }
  if (!kept.empty()) {
    for (const ToolRecord* record : kept) {
      detail::upsert(hits, detail::known_candidate(*record), server, evidence_kind(server));
    }
    return;
  }
  if (!looks_like_memory(server)) return;
  Hit unknown;
  // The prefix keeps these ids apart from catalogue ids. "My Mem" and "my-mem" both become
  // "unknown:my-mem" and so share one hit, under the name seen first.
  unknown.id = "unknown:" + detail::unknown_id(server.name);
  unknown.name = server.name;
  detail::upsert(hits, unknown, server, "mcp");
}

}  // namespace

namespace detail {

// Carries just what the catalogue knows; `upsert` fills in evidence, launch and remote from the
// server.
Hit known_candidate(const ToolRecord& record) {
  Hit hit;
  hit.id = record.id;
  hit.name = record.name;
  hit.known = true;
  hit.capture = record.capabilities.capture;
  hit.recall = record.capabilities.recall;
  return hit;
}

// Writes one "-" per code point and not per byte, so "Mémo 2" becomes "m-mo-2".
std::string unknown_id(std::string_view name) {
  std::string id;
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t c = util::next_code_point(name, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else {
      id += '-';
    }
  }
  return id;
}

void upsert(std::vector<Hit>& hits, const Hit& candidate, const Server& server, std::string kind) {
  Evidence evidence{server.cli, server.scope, server.path, std::move(kind), server.name};
  auto found = std::find_if(hits.begin(), hits.end(), [&](const Hit& hit) { return hit.id == candidate.id; });
  if (found != hits.end()) {
    found->evidence.push_back(std::move(evidence));
    // The first launch found stays, so the order in which servers arrive decides which one a hit
    // carries.
    if (!found->spawn && server.spawn) found->spawn = server.spawn;
    // Once one sighting is remote the hit stays remote, even if another sighting has a local
    // program.
    found->remote = found->remote || server.remote;
    return;
  }
  Hit hit = candidate;
  hit.evidence = {std::move(evidence)};
  hit.also_visible_to.clear();
  hit.spawn = server.spawn;
  hit.remote = server.remote;
  hits.push_back(std::move(hit));
}

}  // namespace detail

bool marker_hit(std::string_view text, std::string_view marker) {
  if (text.empty() || marker.empty()) return false;
  const std::string lower_text = util::ascii_lower(text);
  const std::string lower_marker = util::ascii_lower(marker);
  // "mem0" has 4 bytes and none of the listed characters, so it must be a whole run and misses
  // "mem01". "honcho" has 6 bytes and may occur inside a longer word.
  const bool short_marker = lower_marker.size() <= 5 && lower_marker.find_first_of("-./@_") == std::string::npos;
  if (short_marker) return whole_word(lower_text, lower_marker);
  return lower_text.find(lower_marker) != std::string::npos;
}

void add_inheriting_clis(const registry::ToolRecord& record, const std::vector<Evidence>& evidence,
                         std::vector<std::string>& also_visible_to) {
  for (const auto& setup : record.native) {
    if (!setup.inherits) continue;
    const std::string_view inherited = registry::cli_text(*setup.inherits);
    // Looks at the evidence alone and not at the CLIs added by this loop, so inheritance reaches
    // one step and does not chain.
    const bool seen = std::any_of(evidence.begin(), evidence.end(),
                                  [&](const Evidence& sighting) { return sighting.cli == inherited; });
    const std::string own(registry::cli_text(setup.cli));
    if (seen && std::find(also_visible_to.begin(), also_visible_to.end(), own) == also_visible_to.end()) {
      also_visible_to.push_back(own);
    }
  }
}

Discovery discover(const ScanInput& input, const std::vector<registry::ToolRecord>& catalogue) {
  detail::FileFindings found = detail::read_locations(input, catalogue);
  Discovery out;
  for (const Server& server : found.servers) {
    // A disabled server gives neither a hit nor evidence.
    if (server.enabled) match(out.hits, server, catalogue);
  }
  detail::add_machine_signals(out.hits, input, catalogue);
  for (Hit& hit : out.hits) {
    status::order_evidence(hit.evidence);
    // Hits with an "unknown:" id have no catalogue record, so they gain no inheriting CLIs.
    if (const ToolRecord* record = load::find(catalogue, hit.id)) {
      add_inheriting_clis(*record, hit.evidence, hit.also_visible_to);
    }
  }
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const Hit& a, const Hit& b) { return a.id < b.id; });
  out.rule_files = detail::rule_files(input, catalogue);
  out.notes = std::move(found.notes);
  return out;
}

}  // namespace corvandel::memory::discover
