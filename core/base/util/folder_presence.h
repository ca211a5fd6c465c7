// A folder as a long-running process found it at its start. Once its path
// is removed or names another folder (a deleted, moved or replaced home),
// the process has nothing left to serve and nobody left to reach it.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::util {

class FolderPresence {
 public:
  [[nodiscard]] static Result<FolderPresence> of(const std::filesystem::path& folder);

  // The path no longer names the folder it named at the start.
  bool gone() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  FolderPresence(std::filesystem::path path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}

  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace corvandel::util
