/*
 * Prepares the auth folder and database file before SQLite opens them. The folder is created,
 * checked and set to 0700 before the file in it is touched; the file then goes through the same
 * steps with 0600. Type and owner are checked before the mode is changed, and the first failure
 * ends the sequence.
 */
#include "core/base/auth/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"

namespace corvandel::auth::storage {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotRealDirectory = "Auth storage must be a real directory, not a symlink";
constexpr const char* kNotOwnDirectory = "Auth storage must belong to the current user";
constexpr const char* kNotPrivateFile = "Auth database must be a private regular file";

// "auth/" would make lstat follow a link named "auth".
fs::path without_trailing_separator(const fs::path& directory) {
  // "auth/" has an empty file name, and its parent path is "auth". The root "/" has no relative
  // part and is returned as it is.
  if (directory.has_filename() || !directory.has_relative_path()) return directory;
  return directory.parent_path();
}

Result<void> make_private_directory(const fs::path& directory) {
  TRY(util::create_private_directories(directory));
  const struct stat st = TRY(util::own_metadata(directory));
  if (!S_ISDIR(st.st_mode)) return fail(kNotRealDirectory);
  if (st.st_uid != ::geteuid()) return fail(kNotOwnDirectory);
  return util::set_mode_nofollow(directory, 0700);
}

Result<void> make_private_file(const fs::path& file) {
  TRY_CONTEXT(util::create_private_file_if_missing(file), kNotPrivateFile);
  const struct stat st = TRY_CONTEXT(util::own_metadata(file), kNotPrivateFile);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(kNotPrivateFile);
  return util::set_mode_nofollow(file, 0600);
}

}  // namespace

Result<fs::path> private_db_path(const fs::path& directory) {
  const fs::path folder = without_trailing_separator(directory);
  TRY(make_private_directory(folder));
  // This comes after the folder exists, since the path is resolved on disk. Links among the parent
  // folders are thereby gone from the path given to the database opener, which is told not to
  // follow links.
  const fs::path file = TRY(util::canonical(folder)) / kDatabaseName;
  TRY(make_private_file(file));
  return file;
}

}  // namespace corvandel::auth::storage
