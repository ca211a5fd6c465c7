/*
 * Asks the user's login shell for its PATH and combines the answer with another PATH value. The
 * shell prints its value between two markers, so whatever its start-up files print around them can
 * be cut away before the value is split at the colons. The merge and the list of missing entries
 * use the same splitter and compare entries byte for byte, so both agree on which entries are
 * equal.
 */
#include "core/setup/diagnostics/login_shell.h"

#include <cstdlib>
#include <set>

#include "core/agents/discovery/discovery.h"
#include "core/base/util/env.h"
#include "core/base/util/text.h"
#include "core/setup/diagnostics/diagnostics_internal.h"

namespace corvandel::diagnostics {
namespace {

constexpr std::string_view kPathStartMarker = "__CV_PATH_START__";
constexpr std::string_view kPathEndMarker = "__CV_PATH_END__";

// The views point into the text behind `path`, which must outlive them. Empty entries are skipped:
// "/a::/b:" gives "/a" and "/b".
std::vector<std::string_view> entries(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    if (!entry.empty()) parts.push_back(entry);
    if (colon == std::string_view::npos) return parts;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> login_shell_command() {
  auto shell = util::env_var("SHELL");
  std::string program = shell ? util::lossy_utf8(*shell) : std::string("/bin/zsh");
  std::string script = "printf '";
  // The double quotes keep PATH a single argument of printf, even when an entry contains a space.
  script.append(kPathStartMarker).append("%s").append(kPathEndMarker).append("' \"$PATH\"");
  return {std::move(program), "-lic", std::move(script)};
}

std::optional<std::string> login_shell_path(std::chrono::nanoseconds limit) {
  // An empty allow-list leaves the shell the base variables only, so its
  // profile builds PATH as it does in the user's own terminal.
  auto output = util::run_in_inner(login_shell_command(), std::nullopt, limit, std::vector<std::string>{});
  if (!output) return std::nullopt;
  return parse_marked_path(output->out);
}

std::optional<std::string> parse_marked_path(std::string_view output) {
  std::size_t start = output.find(kPathStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  // The end marker is sought only behind the start marker, so a stray earlier one cannot match.
  std::string_view rest = output.substr(start + kPathStartMarker.size());
  std::size_t end = rest.find(kPathEndMarker);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = util::trim_unicode(rest.substr(0, end));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string merged_path(const std::optional<std::string>& login_path, std::string_view current_path) {
  std::vector<std::string_view> all = login_path ? entries(*login_path) : std::vector<std::string_view>{};
  for (std::string_view entry : entries(current_path)) all.push_back(entry);
  std::set<std::string_view> seen;
  std::string merged;
  for (std::string_view entry : all) {
    // Keeps the first of equal entries: login "/a:/b" and current "/b:/c" give "/a:/b:/c".
    if (!seen.insert(entry).second) continue;
    if (!merged.empty()) merged.push_back(':');
    merged.append(entry);
  }
  return merged;
}

std::vector<std::string> missing_from_current(std::string_view login_path, std::string_view current_path) {
  std::vector<std::string_view> current = entries(current_path);
  std::set<std::string_view> present(current.begin(), current.end());
  std::vector<std::string> missing;
  for (std::string_view entry : entries(login_path)) {
    // The insert also marks the entry as present, so a repeat within the login PATH is listed
    // once.
    if (!present.insert(entry).second) continue;
    missing.emplace_back(entry);
  }
  return missing;
}

}  // namespace corvandel::diagnostics
