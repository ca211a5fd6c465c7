/*
 * Remembers a folder by its device and inode numbers, so that gone can tell a replaced folder from
 * the same one under an unchanged path.
 */
#include "core/base/util/folder_presence.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvandel::util {

Result<FolderPresence> FolderPresence::of(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(Error::last_os().context("could not look at " + folder.native()));
  return FolderPresence(folder, st.st_dev, st.st_ino);
}

bool FolderPresence::gone() const {
  struct stat st {};
  // Any other failure (a full descriptor table, say) proves nothing.
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  // Both are compared, as inode numbers are unique only within one device.
  return st.st_dev != device_ || st.st_ino != inode_;
}

}  // namespace corvandel::util
