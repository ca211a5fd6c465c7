// What tells one state of a file from another without reading it: a file
// replaced, rewritten or touched since its stamp was taken has another one.
// A rewrite within one tick of the file system's clock that keeps the size
// keeps the stamp too; callers that cannot allow that read a file changed
// that recently again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace corvandel::util {

inline std::int64_t nanoseconds_of(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileStamp of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds_of(status.st_mtim),
            nanoseconds_of(status.st_ctim)};
  }
  bool operator==(const FileStamp&) const = default;
};

}  // namespace corvandel::util
