// File access inside one open folder that nothing can redirect: memory
// files live in folders that the user, agents and other tools also write,
// so a symbolic link or a renamed folder must not send a read or a write
// elsewhere. The folder is opened once; every later open, creation and
// rename is relative to that descriptor, by a single plain name, never
// through a symbolic link, and only onto regular files (or folders where a
// folder is asked for).
//
// Names break the rules with the invalid-input error "invalid memory
// storage file or directory"; everything else is the operating system's
// error with its kind, so that callers can tell a missing file apart.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::dot::storage::memory_dir {

inline constexpr std::string_view kInvalidMemoryStorage = "invalid memory storage file or directory";

enum class MemoryFileMode {
  Read,             // reading, and testing that a name is a regular file
  ReadWriteCreate,  // lock files: created when missing, never rewritten
  CreateNew,        // temporary files: fails when the name exists
};

class MemoryDirectory;
// Copies share one descriptor, closed when the last copy goes.
using MemoryDirectoryHandle = std::shared_ptr<const MemoryDirectory>;

// Immutable: one thread may use a handle while another does.
class MemoryDirectory {
 public:
  // The final component must be a folder, not a symbolic link to one.
  [[nodiscard]] static Result<MemoryDirectoryHandle> open(const std::filesystem::path& path);
  // A folder opened already, such as one reached below a project.
  static MemoryDirectoryHandle adopt(util::UniqueFd folder) { return share(std::move(folder)); }

  // The subfolder `name`, made with mode 0700 when missing and `create`
  // is set; a concurrent creation of the same folder is fine.
  [[nodiscard]] Result<MemoryDirectoryHandle> child(std::string_view name, bool create) const;
  // A regular file; files created get mode 0600.
  [[nodiscard]] Result<util::UniqueFd> open_file(std::string_view name, MemoryFileMode mode) const;
  // Replaces `name` through a temporary sibling, durably: a reader that
  // opened the old file keeps reading the old content.
  [[nodiscard]] Result<void> write_atomic(std::string_view name, std::string_view bytes) const;
  // Moves a regular file over a missing or regular target.
  [[nodiscard]] Result<void> rename_regular(std::string_view from, std::string_view to) const;

  int descriptor() const { return fd_.get(); }
  // The folder's path as the kernel names it now, for messages.
  std::filesystem::path shown_path() const;

  MemoryDirectory(const MemoryDirectory&) = delete;
  MemoryDirectory& operator=(const MemoryDirectory&) = delete;

 private:
  explicit MemoryDirectory(util::UniqueFd fd) : fd_(std::move(fd)) {}
  static MemoryDirectoryHandle share(util::UniqueFd fd);
  // openat without any name check but the NUL byte; the caller checks
  // that the name is plain.
  Result<util::UniqueFd> open_unix(std::string_view name, int flags) const;

  util::UniqueFd fd_;
};

// Whether the name is one path component: not empty, no "/" or NUL, not
// "." or "..".
bool is_plain_name(std::string_view name);

// The name as a C string; a NUL inside it is refused.
[[nodiscard]] Result<std::string> unix_name(std::string_view name);

}  // namespace corvandel::dot::storage::memory_dir
