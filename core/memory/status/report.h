// The memory status report the window's memory page shows: the tools
// found with their evidence, instruction files, skipped files, the
// headline decision and one sentence about the bridge. Also the pieces of
// the status step that shape candidates and their evidence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/memory/status/decide.h"

namespace corvandel::memory::status {

// One sign of a tool. Discovery's evidence and the report's are the same
// record.
struct Evidence {
  std::string cli;    // discovery's agent id, or "machine"
  std::string scope;  // "user" or "project"
  std::string path;   // "~/…", "./…", an executable's full path, "environment" or "127.0.0.1:<port>"
  std::string kind;   // "mcp", "hook", "plugin", "state-dir", "binary", "env", "port"
  std::string detail;
  bool operator==(const Evidence&) const = default;
};

// A discovered stdio launch: program, arguments and environment.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const SpawnSpec&) const = default;
};

// One memory tool found.
struct Candidate {
  std::string id;  // catalogue id, or discovery's "unknown:…" id
  std::string name;
  bool known = false;
  bool capture = false;
  bool recall = false;
  std::string badge;  // badge(capture, recall)
  std::vector<Evidence> evidence;
  std::vector<std::string> also_visible_to;
  std::vector<std::string> tools;  // names read by a tool check
  std::optional<std::string> check_note;
  // Never written to JSON; the tool check needs them.
  std::optional<SpawnSpec> launch;
  bool reached_through_url = false;
  bool operator==(const Candidate&) const = default;
};

// One agent instruction file found.
struct RuleFile {
  std::string path;   // "./…" or "~/…"
  std::string scope;  // "project" or "user"
  bool operator==(const RuleFile&) const = default;
};

// One file discovery could not use, or the catalogue failure.
struct ScanNote {
  std::string path;
  std::string message;
  bool operator==(const ScanNote&) const = default;
};

struct StatusReport {
  std::uint32_t format = 1;
  bool read_only = true;
  bool checked = false;
  std::vector<Candidate> candidates;
  std::vector<RuleFile> rule_files;
  std::vector<ScanNote> notes;
  decide::Decision decision;
  std::optional<std::string> bridge;  // left out of the JSON when absent
  bool operator==(const StatusReport&) const = default;
};

inline constexpr std::string_view kRegistryUnavailable = "The memory registry could not be loaded.";
inline constexpr std::string_view kSkippedInvalid = "Skipped. The file is not valid configuration.";
inline constexpr std::string_view kSkippedUnreadable =
    "Skipped. The file is unreadable, too large, or outside its folder.";

// "capture+recall", "capture", "recall" or "none".
std::string badge(bool capture, bool recall);

// The report when the catalogue cannot be loaded: no candidates, one note
// under "registry", the decision for no installed tool.
StatusReport unavailable_report();

// Discovery's order for one hit's evidence: stable sort by path, kind,
// detail, cli (bytes), then drop records equal to the one before in all
// five fields.
void order_evidence(std::vector<Evidence>& evidence);

// Folds candidates that a tool check gave the same id: the first keeps its
// name, flags, badge and launch, gathers the others' evidence (sorted by
// path, kind, detail; neighbours equal but for scope dropped) and takes
// tools and check note from the earliest that has them.
std::vector<Candidate> fold_reclassified(std::vector<Candidate> candidates);

// The report as the window receives it; keys in the declared order,
// checkNote null when absent, bridge omitted when absent.
nlohmann::ordered_json report_json(const StatusReport& report);
// report_json() written compactly (no spaces or line breaks).
std::string report_json_text(const StatusReport& report);

}  // namespace corvandel::memory::status
