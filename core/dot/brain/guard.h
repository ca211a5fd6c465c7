// What a brain call may not touch. The tool runs in an empty folder of its
// own, and dot's memory files are locked and copied before the call: every
// change the tool made to a memory file or to one of its backups is put
// back from that copy.
//
// The snapshot holds the memory locks until it is dropped, so for the
// whole call: a second brain call and every memory write of the same home
// wait until the call has ended and its restore is done. No write can
// come between, so whatever changed was the tool's (or a hand edit, which
// the lock does not stop).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/dot/memory/memory.h"
#include "core/dot/storage/memory_dir.h"

namespace corvandel::dot::brain::guard {

// "brain-cwd/<uuid>" in the home; removed with everything in it when
// dropped.
class Workspace {
 public:
  [[nodiscard]] static Result<Workspace> create(const std::filesystem::path& home);
  Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  ~Workspace();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Workspace(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The user memory, then the project's memory when there is a project.
std::vector<memory::MemoryFile> memory_files(const std::optional<std::filesystem::path>& project);

class Snapshot {
 public:
  // One file in a memory file's folder and its bytes when the snapshot was
  // taken.
  struct Saved {
    std::string name;
    std::optional<std::string> content;  // none: no file
  };
  struct Entry {
    storage::memory_dir::MemoryDirectoryHandle dir;
    std::vector<Saved> files;  // the memory file, then its backups
  };

  // Puts back every file that changed, was created or was deleted since the
  // snapshot. True when a file was written or deleted.
  bool restore_changed() const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend Result<Snapshot> snapshot(std::vector<memory::MemoryFile> files);
  std::vector<Entry> entries_;
  std::vector<util::UniqueFd> locks_;
};

// Locks each memory file (sorted, once each) and reads it with its
// backups; the locks stay held until the snapshot is dropped.
[[nodiscard]] Result<Snapshot> snapshot(std::vector<memory::MemoryFile> files);

}  // namespace corvandel::dot::brain::guard
