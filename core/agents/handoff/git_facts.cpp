/*
 * Fills a handoff document with what git says about its folder. enrich_with_git first checks for a
 * work tree, then runs one query per fact through two helpers, one that insists on exit status 0
 * and one that takes whatever was printed. The status text serves both as a block to show and as a
 * source of file names, and whether it is empty decides how an empty diff summary is worded.
 */
#include "core/agents/handoff/git_facts.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/agents/discovery/git.h"
#include "core/base/util/text.h"

namespace corvandel::handoff {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTextLimit = 8000;
constexpr std::size_t kFileLimit = 100;
constexpr std::size_t kCommitLimit = 20;
constexpr std::size_t kHunkLimit = 30;
constexpr std::string_view kClean = "clean";
constexpr std::string_view kNoTrackedDiff = "No tracked-file diff; see working-tree status for untracked files.";
constexpr std::string_view kOldFileMarker = "--- a/";
// Must stay as long as the old-file marker, since changed_hunks cuts both with one size.
constexpr std::string_view kNewFileMarker = "+++ b/";
// Two status letters and a space come before the path.
constexpr std::size_t kStatusPrefix = 3;
constexpr std::string_view kRenameArrow = " -> ";

// Standard output of a run that exited with status 0.
std::optional<std::string> output_when_ok(const fs::path& folder, const std::vector<std::string>& args) {
  auto output = util::git_output(folder, args);
  if (!output || output->code != 0) return std::nullopt;
  return std::move(output->out);
}

// Standard output whatever the exit status; empty when git did not run.
std::string output_of(const fs::path& folder, const std::vector<std::string>& args) {
  auto output = util::git_output(folder, args);
  return output ? std::move(output->out) : std::string();
}

bool is_work_tree(const fs::path& folder) {
  // Inside a ".git" directory git exits with 0 but prints "false", so the text is tested as well.
  auto answer = output_when_ok(folder, {"rev-parse", "--is-inside-work-tree"});
  return answer && util::trim_unicode(*answer) == "true";
}

// None in a repository without commits.
std::optional<std::string> short_head(const fs::path& folder) {
  auto head = output_when_ok(folder, {"rev-parse", "--short", "HEAD"});
  if (!head) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*head);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The path a short status line names; a rename names its new path.
std::string_view status_path(std::string_view line) {
  // substr throws when its start lies past the end, so a line too short to hold a path is answered
  // here.
  if (line.size() <= kStatusPrefix) return {};
  std::string_view path = util::trim_unicode(line.substr(kStatusPrefix));
  // "R  old.txt -> new.txt" gives "new.txt".
  const std::size_t arrow = path.rfind(kRenameArrow);
  if (arrow != std::string_view::npos) path.remove_prefix(arrow + kRenameArrow.size());
  return path;
}

void add_status_files(std::vector<std::string>& files, std::string_view status) {
  for (std::string_view line : util::split_lines(status)) {
    const std::string_view path = status_path(line);
    if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.emplace_back(path);
  }
  // The cut takes from the end, so files the document already had outlast those added from the
  // status.
  if (files.size() > kFileLimit) files.resize(kFileLimit);
}

std::vector<std::string> recent_commits(const fs::path& folder) {
  std::vector<std::string> commits;
  // git log fails when there is no commit yet, which gives an empty list.
  auto log = output_when_ok(folder, {"log", "--oneline", "-n", "10", "--since=24 hours ago"});
  if (!log) return commits;
  for (std::string_view line : util::split_lines(*log)) {
    line = util::trim_unicode(line);
    if (line.empty()) continue;
    commits.emplace_back(line);
    if (commits.size() == kCommitLimit) break;
  }
  return commits;
}

}  // namespace

std::vector<std::string> changed_hunks(std::string_view diff) {
  std::vector<std::string> hunks;
  // Stays set for each hunk until the next file marker.
  std::string_view file;
  for (std::string_view line : util::split_lines(diff)) {
    if (hunks.size() == kHunkLimit) break;
    // The new name comes second and wins. A deleted file has "+++ /dev/null", which matches
    // neither marker, so its old name stays; an added file gets its name from the second marker
    // alone.
    if (line.starts_with(kOldFileMarker) || line.starts_with(kNewFileMarker)) {
      file = line.substr(kOldFileMarker.size());
    } else if (line.starts_with("@@")) {
      const std::string_view header = util::trim_unicode(line);
      hunks.push_back(file.empty() ? std::string(header) : std::string(file) + ": " + std::string(header));
    }
  }
  return hunks;
}

void enrich_with_git(model::HandoffDoc& doc) {
  const fs::path& folder = doc.cwd;
  if (!is_work_tree(folder)) return;
  doc.git_head = short_head(folder);

  const std::string status_output = output_of(folder, {"status", "--short"});
  // Only the end is trimmed, because a leading space on the first line is a status letter. Were "
  // M a.cpp" trimmed to "M a.cpp", status_path would return ".cpp".
  const std::string_view status = util::trim_end_unicode(status_output);
  const bool clean = status.empty();
  doc.git_status = clean ? std::string(kClean) : util::truncate(status, kTextLimit);

  const std::string stat_output = output_of(folder, {"diff", "--stat", "HEAD", "--"});
  const std::string_view stat = util::trim_end_unicode(stat_output);
  if (stat.empty()) {
    doc.diff_stat = std::string(clean ? kClean : kNoTrackedDiff);
  } else {
    doc.diff_stat = util::truncate(stat, kTextLimit);
  }

  // Reads the full status, not the cut copy in git_status, so files beyond the text limit still
  // count.
  add_status_files(doc.files, status);
  doc.commits = recent_commits(folder);
  auto diff = output_when_ok(folder, {"diff", "-U0", "HEAD", "--"});
  doc.hunks = diff ? changed_hunks(*diff) : std::vector<std::string>{};
}

}  // namespace corvandel::handoff
