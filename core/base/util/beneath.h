// Files below a project folder opened once. Every name is resolved by the
// kernel from the folder's descriptor and a link anywhere on the way is
// refused, so a folder swapped for a link while an operation runs cannot
// lead a read or a write outside. Corvandel's own folders, where one lies
// inside the project, are fenced off.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

inline constexpr std::string_view kOwnStorage = "That folder is Corvandel's own storage, not a project";

// Corvandel's own folders: its home, its data folder and its state folder,
// made canonical where they exist.
std::vector<std::filesystem::path> own_folders();
// Fails with kOwnStorage when `folder` (canonical) is one of Corvandel's own
// folders or lies below one.
[[nodiscard]] Result<void> refuse_own_folder(const std::filesystem::path& folder);

// The names of a path relative to its folder; empty and "." parts are
// skipped. An absolute path, ".." or a NUL byte is refused (EINVAL).
[[nodiscard]] Result<std::vector<std::string>> relative_names(std::string_view relative);

// A folder and one name in it, opened below a root.
struct EntryAt {
  UniqueFd folder;
  std::string name;
};

class Beneath {
 public:
  // The folder made canonical and opened.
  [[nodiscard]] static Result<Beneath> open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

  // openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or a walk of
  // O_NOFOLLOW opens where the kernel has no openat2. An empty path opens
  // the root itself. A link on the way fails with ELOOP; a path into one of
  // Corvandel's own folders inside the root fails with kOwnStorage.
  [[nodiscard]] Result<UniqueFd> open(std::string_view relative, int flags, mode_t mode = 0) const;
  // The folder that holds the path's last name, and that name.
  [[nodiscard]] Result<EntryAt> open_parent(std::string_view relative) const;
  // Creates each missing folder of the path (mode before the umask), one
  // inside the other, and opens the last.
  [[nodiscard]] Result<UniqueFd> make_folders(std::string_view relative, mode_t mode) const;

 private:
  Beneath(std::filesystem::path path, UniqueFd fd, std::vector<std::filesystem::path> fenced)
      : path_(std::move(path)), fd_(std::move(fd)), fenced_(std::move(fenced)) {}
  Result<void> refuse_fenced(const std::vector<std::string>& names) const;

  std::filesystem::path path_;
  UniqueFd fd_;
  std::vector<std::filesystem::path> fenced_;  // own folders inside the root, relative to it
};

struct FileWrite {
  mode_t mode = 0666;  // before the umask
  bool exact_mode = false;  // the mode as given, the umask not applied
  std::string_view temp_prefix;  // the temporary's name: prefix, a fresh UUID, suffix
  std::string_view temp_suffix;
  bool only_new = false;
  // Runs once the temporary is complete, just before it takes the name;
  // its failure leaves the name as it was.
  std::function<Result<void>()> before_install;
};

// Replaces `name` in `folder` with a file of the bytes: written and flushed
// without a name where the file system allows it, named as a temporary in
// that same folder, then renamed over the name, or, with `only_new`, linked
// to it so that an existing entry is never replaced (EEXIST). The temporary
// never stays behind.
[[nodiscard]] Result<void> write_file_at(int folder, std::string_view name, std::string_view bytes,
                                         const FileWrite& how);

// Corvandel's own folder inside a project: its handoffs, ledger, memory,
// gate and spend files.
inline constexpr std::string_view kProjectStateFolder = ".corvandel";

// The project's ".corvandel" folder, made when missing (`mode` before the
// umask), opened and kept out of git (ignore_state_folder).
[[nodiscard]] Result<UniqueFd> make_state_folder(const Beneath& project, mode_t mode);
// Puts a ".gitignore" holding "*" in the open ".corvandel" folder unless it
// has an entry of that name: git then leaves every file of the folder but
// the project's settings ("config.toml", "gate.json", "services.json") out
// of the project's changes, and neither the project's own ".gitignore" nor
// one the user put in the folder is touched. A folder that cannot take it
// now (a full disk) fails nothing: the next write tries again.
void ignore_state_folder(int folder);

namespace beneath_internal {
// Forces the O_NOFOLLOW walk, as on a kernel without openat2.
void set_walk_only(bool walk_only);
}  // namespace beneath_internal

}  // namespace corvandel::util
