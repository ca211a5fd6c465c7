/*
 * Chooses the folder the first window opens by trying the command line, then the current folder,
 * then a folder in the home folder, and taking the first that passes its checks. A requested
 * folder only has to be a directory, while the current one must also pass the stricter test for
 * places a launcher starts from.
 */
#include "src/entry/entry_internal.h"
#include "src/entry/first_project.h"

#include <system_error>

#include "core/base/util/paths.h"

namespace corvandel::entry {
namespace {

namespace fs = std::filesystem;

// With the error code overload a path that cannot be examined counts as no directory instead of
// throwing.
bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A desktop launcher starts its program in the home folder, as a start from
// "/" does elsewhere: neither is a project the user chose.
bool usable_current_folder(const fs::path& folder, const fs::path& home) {
  // An empty path or a bare name has no parent path; the root does have one, itself, hence the
  // second test.
  if (!folder.has_parent_path() || folder == folder.root_path()) return false;
  if (in_application_folder(folder) || util::same_path(folder, home)) return false;
  return names_directory(folder);
}

}  // namespace

std::optional<std::string> requested_project(const std::vector<std::string>& args) {
  // Stopping one short of the end keeps the value's index in range: for {"app", "--project"} only
  // index 0 is looked at, and the answer is none.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--workspace" || args[i] == "--project") return args[i + 1];
  }
  return std::nullopt;
}

bool explicit_project(const std::vector<std::string>& args) { return requested_project(args).has_value(); }

bool in_application_folder(const fs::path& folder) {
  for (std::string_view applications : kApplicationFolders) {
    // "/opt/tool" matches "/opt", but "/optional" does not.
    if (util::starts_with_components(folder, fs::path(applications))) return true;
  }
  return false;
}

fs::path first_project(const std::vector<std::string>& args, const std::optional<fs::path>& current,
                       const fs::path& home) {
  // A request that is no directory falls through to the next choices, though explicit_project
  // still answers true for it.
  if (std::optional<std::string> requested = requested_project(args); requested && names_directory(*requested)) {
    return util::canonical_path(*requested);
  }
  if (current && usable_current_folder(*current, home)) return util::canonical_path(*current);
  fs::path fallback = home / "Corvandel";
  std::error_code ignored;
  // A failure here is not reported: the fallback is returned all the same, as there is no further
  // choice.
  fs::create_directories(fallback, ignored);
  return util::canonical_path(fallback);
}

}  // namespace corvandel::entry
