#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "core/dot/global/global_internal.h"

namespace corvandel::dot::global {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: a plain rename still refuses a target
  // folder that holds a pid file, which every slot folder does.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace corvandel::dot::global
