/*
 * Lists one folder of a project for browsing. list_directory opens the folder below the project,
 * reads its entries up to a limit, has describe build a record with sort keys for those to show,
 * then sorts the records and moves the plain entries into the result. A failed read, or an entry
 * whose link status cannot be told, fails the whole listing, while an entry that cannot be
 * resolved stays in it as inaccessible.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "core/base/util/text.h"
#include "core/workspace/workspace_files/document_text.h"
#include "core/base/util/unicode.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::workspace_files {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path.append(name);
}

struct Listed {
  FileEntry entry;
  std::string lowered;  // the sort key
  std::string raw;      // the name's own bytes, the last tie-break
};

Result<bool> is_symlink(DIR* dir, const dirent& item) {
  // DT_UNKNOWN means the file system did not report a type, so the entry itself has to be
  // examined.
  if (item.d_type != DT_UNKNOWN) return item.d_type == DT_LNK;
  struct stat st {};
  if (::fstatat(::dirfd(dir), item.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return S_ISLNK(st.st_mode);
}

Result<Listed> describe(const fs::path& root, std::string_view folder, DIR* dir, const dirent& item) {
  Listed listed;
  listed.raw = item.d_name;
  listed.entry.name = util::lossy_utf8(listed.raw);
  listed.entry.path = joined(folder, listed.entry.name);
  listed.entry.is_symlink = TRY(is_symlink(dir, item));
  // Links are followed here, so a link to a folder counts as a folder. A broken link keeps both
  // flags false, and a socket or pipe resolves but stays inaccessible.
  if (auto resolved = resolve_path(root, listed.entry.path)) {
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0) {
      listed.entry.is_directory = S_ISDIR(st.st_mode);
      listed.entry.accessible = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
    }
  }
  listed.lowered = util::unicode_lower(listed.entry.name);
  return listed;
}

// Folders first, then by the lower-case name, then by the exact bytes.
bool listed_before(const Listed& a, const Listed& b) {
  if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
  if (a.lowered != b.lowered) return a.lowered < b.lowered;
  return a.raw < b.raw;
}

}  // namespace

Result<DirectoryListing> list_directory(const fs::path& root, std::string_view relative, bool include_hidden) {
  const util::Beneath project = TRY(internal::open_project(root));
  auto opened = project.open(TRY(internal::resolved_inside(project, relative)), O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(internal::explained(std::move(opened).error(), "select a folder to browse"));
  DirHandle dir(::fdopendir(opened->get()));
  if (!dir) return fail(Error::last_os());
  // The stream owns the descriptor from here on; releasing it earlier would leak it when fdopendir
  // fails.
  opened->release();

  DirectoryListing listing;
  listing.path = std::string(relative);
  std::vector<Listed> listed;
  std::size_t counted = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and errno tells them apart only if it
    // is cleared first.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return fail(Error::last_os());
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Hidden entries count towards the limit too, since they are skipped after this test. With
    // exactly 2000 entries the listing is complete; a 2001st sets truncated.
    if (counted == kListingLimit) {
      listing.truncated = true;
      break;
    }
    ++counted;
    if (!include_hidden && name.front() == '.') continue;
    listed.push_back(TRY(describe(root, relative, dir.get(), *item)));
  }
  std::stable_sort(listed.begin(), listed.end(), listed_before);
  for (Listed& one : listed) listing.entries.push_back(std::move(one.entry));
  return listing;
}

}  // namespace corvandel::workspace_files
