/*
 * Finds a project's configuration files and reads configuration files under limits on size, type
 * and encoding. discover_project resolves the start folder, climbs to the nearest .git and keeps
 * the configuration files there that are not the user file. Project paths are then read with
 * read_project_file and the user file with read_file; both hand their open result to read_opened,
 * which turns a missing file into an empty optional and other failures into an issue naming the
 * path.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/setup/config/config.h"
#include "core/setup/config/config_internal.h"

namespace corvandel::config::files {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileBytes = 65536;

// canonical needs an existing path, so a missing folder gives none.
std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool same_components(const fs::path& a, const fs::path& b) {
  // Two paths that are each a prefix of the other have the same components.
  return util::starts_with_components(a, b) && util::starts_with_components(b, a);
}

// A .git file, folder, or link to an existing target.
bool has_git(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

std::optional<fs::path> repository_root(const fs::path& start) {
  for (fs::path folder = start;; folder = folder.parent_path()) {
    if (has_git(folder)) return folder;
    // The file system root is its own parent, which ends the climb: /a/b, /a, then /, each checked
    // first.
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

tl::unexpected<Issue> refuse(const fs::path& path, std::string message) {
  return tl::unexpected(Issue{util::path_text(path), std::move(message)});
}

tl::expected<std::optional<std::string>, Issue> read_opened(const fs::path& path, Result<util::UniqueFd> opened) {
  if (!opened) {
    const IoError* io = opened.error().io_error();
    // A file deleted between discovery and reading also counts as missing, not as a problem.
    if (io != nullptr && io->os_code == ENOENT) return std::nullopt;
    return refuse(path, "cannot read: " + opened.error().message());
  }
  auto read = util::read_regular(opened->get(), kMaxFileBytes);
  if (!read) {
    const Error& cause = read.error();
    const bool refused = cause.find<util::FileRefusal>() != nullptr;
    return refuse(path, refused ? cause.message() : "is not UTF-8 text: " + cause.message());
  }
  if (!util::is_valid_utf8(read->bytes)) {
    return refuse(path, "is not UTF-8 text: stream did not contain valid UTF-8");
  }
  return std::move(read->bytes);
}

}  // namespace

std::vector<fs::path> project_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (fs::path candidate : {root / "corvandel.toml", root / ".corvandel" / "config.toml"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<fs::path> discover_project(const fs::path& home, const fs::path& start) {
  // The home may not exist yet, so the path is then used as given.
  fs::path canonical_home = resolved_path(home).value_or(home);
  std::optional<fs::path> canonical_start = resolved_path(start);
  if (!canonical_start) return {};
  if (util::starts_with_components(*canonical_start, canonical_home)) return {};
  std::optional<fs::path> root = repository_root(*canonical_start);
  if (!root) return {};
  // When the home is the repository's .corvandel folder, its config.toml is
  // the user file and must not be read again as a project file.
  fs::path user_file = canonical_home / "config.toml";
  std::vector<fs::path> out;
  for (fs::path& file : project_files(*root)) {
    if (!same_components(file, user_file)) out.push_back(std::move(file));
  }
  return out;
}

tl::expected<std::optional<std::string>, Issue> read_file(const fs::path& path) {
  return read_opened(path, util::open_fd(path.c_str(), util::kReadFlags));
}

tl::expected<std::optional<std::string>, Issue> read_project_file(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // The root is recovered from the path: /p/.corvandel/config.toml gives root /p and relative path
  // .corvandel/config.toml, so a linked .corvandel folder is caught as well.
  const bool in_own_folder = folder.filename() == ".corvandel";
  const fs::path root = in_own_folder ? folder.parent_path() : folder;
  const fs::path relative = in_own_folder ? fs::path(".corvandel") / path.filename() : path.filename();
  auto project = util::Beneath::open(root);
  // Passing the failure on lets a vanished root read as a missing file.
  if (!project) return read_opened(path, fail(std::move(project).error()));
  auto opened = project->open(relative.native(), util::kReadFlags);
  const IoError* io = opened ? nullptr : opened.error().io_error();
  if (io != nullptr && io->os_code == ELOOP) {
    return refuse(path, "is reached through a symbolic link, which a project's configuration may not use");
  }
  return read_opened(path, std::move(opened));
}

}  // namespace corvandel::config::files
