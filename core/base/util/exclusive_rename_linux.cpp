#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/util/exclusive_rename.h"

namespace corvandel::util {

Result<void> exclusive_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                              bool is_directory) {
  return exclusive_rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), is_directory);
}

Result<void> exclusive_rename_at(int from_folder, const char* from, int to_folder, const char* to,
                                 bool is_directory) {
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  const bool unsupported = error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
  if (!unsupported || is_directory) return fail(Error::os(error));
  // A second name first: link fails when `to` exists, so nothing is replaced.
  if (::linkat(from_folder, from, to_folder, to, 0) != 0) return fail(Error::last_os());
  if (::unlinkat(from_folder, from, 0) != 0) {
    const int unlink_error = errno;
    ::unlinkat(to_folder, to, 0);  // back to the one old name; the failure is what we report
    return fail(Error::os(unlink_error));
  }
  return {};
}

}  // namespace corvandel::util
