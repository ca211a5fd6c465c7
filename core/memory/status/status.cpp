/*
 * Builds the status report by running discovery over the loaded catalogue and turning each hit
 * into a candidate. status_at() gathers the process's PATH folders and environment names, calls
 * status(), then appends the set-aside notes and the bridge line. status_with() does the main
 * work. With a check asked for, unknown candidates go through check_candidate() and take_names(),
 * which may give them a catalogue id; duplicates are then folded and inheriting CLIs added before
 * the decision counts what is left.
 */
#include "core/memory/status/status.h"

#include <algorithm>

#include "core/base/util/env.h"
#include "core/base/util/process.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/memory/memory.h"
#include "core/memory/registry/load.h"
#include "core/memory/status/status_internal.h"

namespace corvandel::memory::status {
namespace {

namespace fs = std::filesystem;
using registry::ToolRecord;

constexpr std::string_view kLeftAlone = tools_list::kLeftAlone;

// A record whose every tools-list marker is among the names.
bool names_match(const ToolRecord& record, const std::vector<std::string>& names) {
  const auto& markers = record.detection.tools_list_markers;
  // all_of() is true for an empty range, so without this a record lacking markers would match
  // every server.
  if (markers.empty()) return false;
  return std::all_of(markers.begin(), markers.end(), [&](const std::string& marker) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return util::equals_ignoring_ascii_case(name, marker); });
  });
}

void take_names(Candidate& candidate, std::vector<std::string> names, const load::Catalogue& catalogue) {
  std::vector<const ToolRecord*> matching;
  for (const auto& record : catalogue) {
    if (names_match(record, names)) matching.push_back(&record);
  }
  candidate.tools = std::move(names);
  // Only a single match identifies the tool. With none or several, id, name and known stay as
  // discovery gave them and the flags are inferred from the names.
  if (matching.size() == 1) {
    const ToolRecord& record = *matching.front();
    candidate.id = record.id;
    candidate.name = record.name;
    candidate.known = true;
    candidate.capture = record.capabilities.capture;
    candidate.recall = record.capabilities.recall;
    candidate.check_note = "Tool names match " + record.name + ". No tool was called.";
  } else {
    std::tie(candidate.capture, candidate.recall) = tools_list::capabilities_from_names(candidate.tools);
    candidate.check_note = std::string(kNamesRead);
  }
  candidate.badge = badge(candidate.capture, candidate.recall);
}

void check_candidate(Candidate& candidate, const load::Catalogue& catalogue, const discover::ScanInput& input,
                     const StatusOptions& options) {
  if (candidate.known) return;
  // launch is tested first because the last test dereferences it. A candidate with no launch,
  // reached through a URL, or whose program fails plain_binary_name() is not probed.
  if (!candidate.launch || candidate.reached_through_url || !tools_list::plain_binary_name(candidate.launch->program)) {
    candidate.check_note = std::string(kLeftAlone);
    return;
  }
  tools_list::Listed listed =
      options.probe ? options.probe(*candidate.launch) : tools_list::list_stdio_tools(*candidate.launch, input);
  // A failed listing only leaves its text as the note; the candidate stays unknown and in the
  // report.
  if (!listed) {
    candidate.check_note = std::move(listed).error();
    return;
  }
  take_names(candidate, std::move(*listed), catalogue);
}

std::vector<fs::path> path_folders() {
  std::vector<fs::path> folders;
  const std::string path = util::env_var("PATH").value_or("");
  // An empty string would otherwise go through the loop once and yield one empty folder.
  if (path.empty()) return folders;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    // For "/usr/bin:/bin" end is first 8, then start is 9 and end is npos; substr() cuts the
    // oversized count at the string's end, giving "/bin".
    folders.emplace_back(path.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folders;
}

// Names only; values are never looked at.
std::set<std::string> environment_names() {
  std::set<std::string> names;
  for (const auto& [name, _] : util::environment_vars()) {
    if (util::is_valid_utf8(name)) names.insert(name);
  }
  return names;
}

// dot's memory files a read set aside, so that the user finds their edit.
void add_set_aside_memory(StatusReport& report, const fs::path& project) {
  for (const dot::memory::SetAsideCopy& copy : dot::memory::set_aside_copies(project)) {
    report.notes.push_back({util::path_text(copy.path), dot::memory::set_aside_message(copy)});
  }
}

}  // namespace

namespace detail {

StatusReport status_with(const Result<load::Catalogue>& loaded, const discover::ScanInput& input,
                         const StatusOptions& options) {
  if (!loaded) return unavailable_report();
  const load::Catalogue& catalogue = *loaded;
  discover::Discovery found = discover::discover(input, catalogue);
  StatusReport report;
  report.checked = options.check;
  for (const auto& hit : found.hits) report.candidates.push_back(candidate_from(hit));
  for (auto& candidate : report.candidates) {
    if (!options.check) {
      if (!candidate.known) candidate.check_note = std::string(kNotChecked);
      continue;
    }
    check_candidate(candidate, catalogue, input, options);
  }
  // take_names() can give two candidates the same id, so folding waits until all are checked. The
  // CLIs come after it, worked out with the merged evidence.
  if (options.check) {
    report.candidates = fold_reclassified(std::move(report.candidates));
    for (auto& candidate : report.candidates) {
      if (const ToolRecord* record = load::find(catalogue, candidate.id)) {
        discover::add_inheriting_clis(*record, candidate.evidence, candidate.also_visible_to);
      }
    }
  }
  // Collected after folding: two unknown servers both recognised as one tool count once, giving
  // Single rather than Pick.
  std::vector<std::string> names;
  for (const auto& candidate : report.candidates) names.push_back(candidate.name);
  report.decision = decide::decide(names);
  report.rule_files = std::move(found.rule_files);
  report.notes = std::move(found.notes);
  return report;
}

}  // namespace detail

Candidate candidate_from(const discover::Hit& hit) {
  Candidate candidate;
  candidate.id = hit.id;
  candidate.name = hit.name;
  candidate.known = hit.known;
  candidate.capture = hit.capture;
  candidate.recall = hit.recall;
  candidate.badge = badge(hit.capture, hit.recall);
  candidate.evidence = hit.evidence;
  candidate.also_visible_to = hit.also_visible_to;
  candidate.launch = hit.spawn;
  candidate.reached_through_url = hit.remote;
  return candidate;
}

StatusReport status(const discover::ScanInput& input, const StatusOptions& options) {
  return detail::status_with(load::tools(), input, options);
}

StatusReport status_at(const fs::path& home, const fs::path& project, bool check) {
  discover::ScanInput input;
  input.home = home;
  input.project = project;
  input.path_dirs = path_folders();
  input.env_names = environment_names();
  input.probe_ports = true;
  // The null probe leaves the real tool listing in use when check is set.
  StatusReport report = status(input, StatusOptions{nullptr, check});
  // Appended after status() returns, since status_with() assigns report.notes outright. The
  // unavailable report gets these notes and the bridge line too.
  add_set_aside_memory(report, project);
  report.bridge = bridge_line(home, project);
  return report;
}

}  // namespace corvandel::memory::status
