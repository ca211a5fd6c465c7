// Building the memory status report for one project: discovery's hits as
// candidates, optionally the tool lists of unknown servers the user
// configured, the headline decision and the bridge line. Read-only: no file
// is changed and no MCP tool is called.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/memory/discover/discover.h"
#include "core/memory/status/report.h"
#include "core/memory/tools_list/tools_list.h"

namespace corvandel::memory::status {

inline constexpr std::string_view kNotChecked = "Not checked. Ask to read the tool list.";
inline constexpr std::string_view kNamesRead = "Tool names were read. No tool was called.";

struct StatusOptions {
  // Stands in for the tool-list probe when set.
  std::function<tools_list::Listed(const discover::SpawnSpec&)> probe;
  bool check = false;
};

// The report with its bridge line, and a note for each copy of dot's
// memory files set aside beside them; PATH, the environment's names and
// port probes come from this process. Never fails.
StatusReport status_at(const std::filesystem::path& home, const std::filesystem::path& project, bool check);

// The report of one scan over the loaded catalogue, without a bridge line.
StatusReport status(const discover::ScanInput& input, const StatusOptions& options);

// One hit as a candidate, not yet checked.
Candidate candidate_from(const discover::Hit& hit);

// The sentence about the memory bridge for the home's configuration and
// the project's.
std::string bridge_line(const std::filesystem::path& home, const std::filesystem::path& project);
// The sentence for one `[memory] backend` text, decided as the bridge
// decides it (`home` is the user's home folder).
std::string backend_sentence(std::string_view backend, const std::filesystem::path& home);

}  // namespace corvandel::memory::status
