/*
 * Walks a folder tree depth first, handing an entry to the visitor before anything below it. The
 * recursion alternates between two methods: entry visits one path and lists it if it is a folder,
 * and folder describes the listed children and calls entry for those not excluded. A false return
 * from either unwinds the whole walk. Failures do not end the walk; they reach the visitor as
 * entries carrying an errno. When links are followed, a stack of folder ids for the current path
 * catches loops.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/catalog/catalog/internal.h"

namespace corvandel::catalog::internal {
namespace {

// The folder's entries, or the errno of opening or reading it.
int list_folder(const std::string& folder, std::vector<ListedEntry>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno;
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.push_back(ListedEntry{std::string(name), entry->d_type});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno. Names read before a failure stay in the
  // output.
  const int error = errno;
  ::closedir(dir);
  return error;
}

// The result is a view into the path, so the path must outlive it. "/a/b" gives "b", and a path
// ending in a slash gives an empty name.
std::string_view last_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const std::string& root) {
    const std::string_view name = last_name(root);
    // The root itself is always followed.
    struct stat st {};
    int error = ::lstat(root.c_str(), &st) != 0 ? errno : 0;
    const bool is_link = error == 0 && S_ISLNK(st.st_mode);
    // The earlier lstat is what reveals that the root is a link. A dangling one reaches the
    // visitor with both the error and the link flag set.
    if (is_link && ::stat(root.c_str(), &st) != 0) error = errno;
    (void)entry(root, name, 0, error, st, is_link);
  }

 private:
  // The entry's type, links followed when the walk follows them; an errno
  // when it cannot be told.
  int describe(const std::string& path, unsigned char type, struct stat& st, bool& is_link) const {
    is_link = type == DT_LNK;
    if (type != DT_UNKNOWN && type != DT_LNK) {
      // The listed type saves a stat call. Sockets, pipes and devices get mode 0, so they count as
      // neither folder nor regular file.
      st.st_mode = type == DT_DIR ? S_IFDIR : type == DT_REG ? S_IFREG : 0;
      st.st_dev = 0;
      st.st_ino = 0;
      // A folder needs a real stat when links are followed, because the loop check compares device
      // and inode, which are zero here.
      if (!options_.follow_links || type != DT_DIR) return 0;
    } else {
      if (::lstat(path.c_str(), &st) != 0) return errno;
      is_link = S_ISLNK(st.st_mode);
      if (!is_link || !options_.follow_links) return 0;
    }
    return ::stat(path.c_str(), &st) != 0 ? errno : 0;
  }

  // Gives one entry to the visitor and walks what lies below it; false
  // once the walk is to stop.
  bool entry(const std::string& path, std::string_view name, unsigned depth, int error, const struct stat& st,
             bool is_link) {
    const bool is_directory = error == 0 && S_ISDIR(st.st_mode);
    if (is_directory && options_.follow_links) {
      const FolderId id{st.st_dev, st.st_ino};
      // Only folders on the current path are compared, not all those seen. With /r/a/up linking to
      // /r, "up" is visited with ELOOP and not entered, but two sibling links to one folder
      // elsewhere are both walked.
      if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) error = ELOOP;
    }
    WalkEntry walked{path, name, depth, error, error == 0 && is_directory, error == 0 && S_ISREG(st.st_mode), is_link};
    // The root has depth 0, so a max_depth of 1 visits the root's children without listing any of
    // them.
    const bool descend = walked.is_directory && depth < options_.max_depth;
    std::vector<ListedEntry> listed;
    int list_error = 0;
    if (descend && options_.list_before_visit) {
      // A failed early listing leaves the children unset for this visit; the error is reported
      // afterwards, by folder, unless the visitor skips the folder or stops.
      list_error = list_folder(path, listed);
      if (list_error == 0) walked.children = &listed;
    }
    const WalkStep step = visit_(walked);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipFolder || !descend) return true;
    if (!options_.list_before_visit) list_error = list_folder(path, listed);
    return folder(path, depth, st, listed, list_error);
  }

  bool folder(const std::string& path, unsigned depth, const struct stat& st, std::vector<ListedEntry>& listed,
              int error) {
    if (error != 0) {
      struct stat none {};
      // The folder was already visited once, so its listing error comes as a second visit with the
      // same path, one level deeper. The nonzero error keeps that entry from being descended into.
      return entry(path, last_name(path), depth + 1, error, none, false);
    }
    if (options_.by_name) {
      // Sorting happens after the folder's own visit, so a visitor given the children sees them in
      // the order readdir returned them.
      std::sort(listed.begin(), listed.end(),
                [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    }
    // The root gets neither enter nor leave. A stopped walk breaks out of the loop instead of
    // returning, so leave and the pop below still match their counterparts.
    if (depth > 0 && options_.enter) options_.enter(path);
    if (options_.follow_links) ancestors_.push_back(FolderId{st.st_dev, st.st_ino});
    bool go_on = true;
    for (const ListedEntry& child : listed) {
      // A root of "/" gives "/etc", not "//etc".
      const std::string child_path = path.back() == '/' ? path + child.name : path + "/" + child.name;
      struct stat child_st {};
      bool is_link = false;
      const int child_error = describe(child_path, child.type, child_st, is_link);
      const bool is_directory = child_error == 0 && S_ISDIR(child_st.st_mode);
      if (options_.exclude && options_.exclude(child_path, child.name, is_directory)) continue;
      if (!entry(child_path, child.name, depth + 1, child_error, child_st, is_link)) {
        go_on = false;
        break;
      }
    }
    if (options_.follow_links) ancestors_.pop_back();
    if (depth > 0 && options_.leave) options_.leave();
    return go_on;
  }

  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  std::vector<FolderId> ancestors_;
};

}  // namespace

void walk(const std::string& root, const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit) {
  Walker(options, visit).run(root);
}

}  // namespace corvandel::catalog::internal
