// Walking a folder tree through directory descriptors: every entry is
// statted or opened relative to its folder, so the kernel never resolves
// the whole path again, and no link below the root is ever followed.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

// A regular file met by walk_files.
struct WalkedFile {
  int dir_fd;             // the open folder that lists the file
  const char* name;       // the file's name in that folder
  std::string_view path;  // the root and the names below it joined by "/"
  // The file's lstat when the listing gave no type and the walker had to
  // take one; null otherwise.
  const struct stat* lstat;
};

// What a folder that cannot be opened or listed does to the walk.
enum class UnreadableFolder { Fail, Skip };

struct WalkOptions {
  // Folder levels entered below the root (0: the root's own files only).
  unsigned depth = 0;
  UnreadableFolder unreadable = UnreadableFolder::Fail;
};

using WalkVisit = std::function<Result<void>(const WalkedFile& file)>;

// Calls `visit` for every regular file in the tree, in listing order. The
// root itself may be a link; links below it are neither followed nor
// visited, nor is an entry whose type cannot be told. An unreadable folder
// (the root included) fails the walk with "IO error for operation on
// <folder>", or is passed over, as `options.unreadable` says. An error of
// `visit` ends the walk with that error.
[[nodiscard]] Result<void> walk_files(const std::filesystem::path& root, const WalkOptions& options,
                                      const WalkVisit& visit);

// Opens a walked file for reading. An entry swapped for a link or a pipe
// since it was listed is neither followed nor waited on: the result is
// then invalid, as it is for any file that cannot be opened.
UniqueFd open_walked_file(const WalkedFile& file);

// A stat's modification time.
std::chrono::system_clock::time_point modified_time(const struct stat& st);

}  // namespace corvandel::util
