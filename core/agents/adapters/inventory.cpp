#include "core/agents/adapters/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/agents/adapters/inventory_walk.h"
#include "core/agents/adapters/reader.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/walk.h"

namespace corvandel::adapters {

namespace inventory {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInventoryFailed = "could not inventory provider sessions";
constexpr std::string_view kSessionExtension = ".jsonl";

Error walk_error(Error error, const fs::path& path) {
  return std::move(error).context("IO error for operation on " + util::path_text(path));
}

// A name with the extension "jsonl" (".jsonl" alone is a hidden file
// without one).
bool is_session_name(std::string_view name) {
  return name.size() > kSessionExtension.size() && name.ends_with(kSessionExtension);
}

// The order of fs::path for the paths of one walk, which all begin with
// the root's spelling and hold no empty name: a separator sorts before
// every other byte, as a name ends before a longer one.
bool walk_order(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t shorter = std::min(x.size(), y.size());
  // The paths share a long root: skip it eight bytes at a time.
  std::size_t same = 0;
  for (std::uint64_t u, v; same + sizeof u <= shorter; same += sizeof u) {
    std::memcpy(&u, x.data() + same, sizeof u);
    std::memcpy(&v, y.data() + same, sizeof v);
    if (u != v) break;
  }
  while (same < shorter && x[same] == y[same]) ++same;
  if (same == y.size()) return false;
  if (same == x.size()) return true;
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return rank(x[same]) < rank(y[same]);
}

// One listing over a store. Files are opened relative to their folder, so
// the kernel does not walk the whole path again for every file.
class JsonlWalk {
 public:
  JsonlWalk(const fs::path& workspace, FileSessionReader read, SessionInventory& into)
      : workspace_(workspace), matcher_(workspace), read_(read), into_(into) {}

  // The root's own files are at level 1; folders are entered while their
  // entries stay within `depth`.
  Result<void> walk(const fs::path& root, unsigned depth) {
    util::WalkOptions options{depth == 0 ? 0 : depth - 1, util::UnreadableFolder::Fail};
    std::vector<fs::path> seen;
    TRY(util::walk_files(root, options, [&](const util::WalkedFile& file) -> Result<void> {
      if (!is_session_name(file.name)) return {};
      fs::path path(file.path);
      TRY(read_file(util::open_walked_file(file), path));
      seen.push_back(std::move(path));
      return {};
    }));
    // In the set's own order each path goes in beside the last one, instead
    // of being compared with a dozen others component by component.
    std::sort(seen.begin(), seen.end(), walk_order);
    for (fs::path& path : seen) into_.seen_paths.insert(into_.seen_paths.end(), std::move(path));
    return {};
  }

  // A store root that is itself a file.
  Result<void> visit_root_file(const fs::path& file) {
    if (!is_session_name(util::path_text(file.filename()))) return {};
    into_.seen_paths.insert(file);
    // As for a walked file: a link or a pipe is neither followed nor waited on.
    util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return read_file(std::move(fd), file);
  }

 private:
  Result<void> read_file(util::UniqueFd fd, const fs::path& file) {
    if (!fd) return {};
    std::optional<FileSession> found = read_(fd.get(), file);
    if (!found || !matcher_.matches(found->folder)) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(walk_error(Error::last_os(), file));
    into_.sessions.push_back(
        model::SessionRef{std::move(found->id), workspace_, util::modified_time(st), std::nullopt, file});
    return {};
  }

  const fs::path& workspace_;
  WorkspaceMatcher matcher_;
  FileSessionReader read_;
  SessionInventory& into_;
};

}  // namespace

WorkspaceMatcher::WorkspaceMatcher(const fs::path& workspace) : canonical_(util::canonical_path(workspace)) {}

bool WorkspaceMatcher::matches(const std::string& folder_text) {
  auto known = known_.find(folder_text);
  if (known != known_.end()) return known->second;
  fs::path folder = util::canonical_path(fs::path(folder_text));
  bool same = util::starts_with_components(folder, canonical_) && util::starts_with_components(canonical_, folder);
  known_.emplace(folder_text, same);
  return same;
}

Result<void> walk_jsonl_sessions(const fs::path& root, unsigned depth, const fs::path& workspace,
                                 FileSessionReader read, SessionInventory& into) {
  struct stat st;
  // A store that is not there has no sessions.
  if (::stat(root.c_str(), &st) != 0) return {};
  JsonlWalk walk(workspace, read, into);
  Result<void> walked = S_ISDIR(st.st_mode)   ? walk.walk(root, depth)
                        : S_ISREG(st.st_mode) ? walk.visit_root_file(root)
                                              : Result<void>();
  if (!walked) return fail(std::move(walked).error().context(std::string(kInventoryFailed)));
  return {};
}

std::string file_stem_id(const fs::path& file) { return util::path_text(file.stem()); }

}  // namespace inventory

std::optional<model::SessionRef> newest_of(const std::vector<model::SessionRef>& sessions) {
  const model::SessionRef* newest = nullptr;
  for (const auto& session : sessions) {
    if (newest == nullptr || session.updated_at >= newest->updated_at) newest = &session;
  }
  if (newest == nullptr) return std::nullopt;
  return *newest;
}

}  // namespace corvandel::adapters
