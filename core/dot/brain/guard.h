// What a brain call may not touch. The tool runs in an empty folder of its
// own, and dot's memory files are compared before and after the call: a
// change the tool made is put back.
//
// The memory locks are held only while the files are read and while they
// are compared and restored, never while the tool runs: a brain call lasts
// up to minutes, and dot chat and the memory tools must write meanwhile. A
// write through the memory module always leaves ".bak.1" equal to the file
// and replaces ".bak.1"; such a write made during the call is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/base/util/error.h"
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

// A file's content and the identity of its ".bak.1" at one moment.
struct FileState {
  std::optional<std::string> content;  // none: no file
  std::optional<std::string> backup;   // ".bak.1"'s content; none: no backup
  std::optional<struct timespec> backup_changed;
  ino_t backup_inode = 0;
};

class Snapshot {
 public:
  struct Entry {
    std::filesystem::path path;
    storage::memory_dir::MemoryDirectoryHandle dir;
    std::string name;
    FileState saved;
  };

  // Puts back every file the call changed, created or deleted other than
  // through the memory module. True when a file was written or deleted.
  bool restore_changed() const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend Result<Snapshot> snapshot(std::vector<memory::MemoryFile> files);
  std::vector<Entry> entries_;
};

// Reads each file (sorted, once each) under its lock; the locks are
// released when the snapshot is taken.
[[nodiscard]] Result<Snapshot> snapshot(std::vector<memory::MemoryFile> files);

}  // namespace corvandel::dot::brain::guard
