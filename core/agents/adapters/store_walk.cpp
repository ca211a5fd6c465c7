/*
 * Finds files by exact name through the shared folder walk and hands each to a callback as a path
 * and an open descriptor, which fd_mtime can date without going back to the path.
 */
#include "core/agents/adapters/store_walk.h"

#include <sys/stat.h>

#include "core/base/util/fd.h"
#include "core/base/util/walk.h"

namespace corvandel::adapters::store_walk {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

Result<void> walk_named_files(const fs::path& root, unsigned depth, std::string_view name,
                              const std::function<Result<void>(const FoundFile&)>& visit) {
  struct stat st;
  // stat follows links, so a root that is itself a link to a folder is still walked.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // `depth` counts the root's own files as level 1.
  util::WalkOptions options{depth == 0 ? 0 : depth - 1, util::UnreadableFolder::Fail};
  return util::walk_files(root, options, [&](const util::WalkedFile& file) -> Result<void> {
    if (file.name != name) return {};
    fs::path path(file.path);
    // Closes the descriptor when this lambda returns; path is a local as well, so visit must not
    // keep either member of FoundFile.
    util::UniqueFd fd = util::open_walked_file(file);
    return visit(FoundFile{path, fd.get()});
  });
}

Result<Clock::time_point> fd_mtime(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  return util::modified_time(st);
}

}  // namespace corvandel::adapters::store_walk
