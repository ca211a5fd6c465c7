// Walking small stores whose sessions are files of one fixed name in
// nested folders (Muse, Grok): a bounded walk that never follows links,
// and opens that never wait on a pipe or other special file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::adapters::store_walk {

// One file met by walk_named_files: its path and the file opened for
// reading (invalid when it could not be opened).
struct FoundFile {
  const std::filesystem::path& path;
  int fd;
};

// Calls `visit` for every regular file named exactly `name` up to `depth`
// levels below root (a file in root is at level 1), in listing order,
// symbolic links never followed. A root that is not a folder has no files.
// An unreadable folder fails the walk; so does any error of `visit`.
[[nodiscard]] Result<void> walk_named_files(const std::filesystem::path& root, unsigned depth, std::string_view name,
                                            const std::function<Result<void>(const FoundFile& file)>& visit);

// The modification time of an open file.
[[nodiscard]] Result<std::chrono::system_clock::time_point> fd_mtime(int fd);

}  // namespace corvandel::adapters::store_walk
