#include "core/agents/adapters/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
    return util::walk_files(root, options, [this](const util::WalkedFile& file) -> Result<void> {
      if (!is_session_name(file.name)) return {};
      fs::path path(file.path);
      into_.seen_paths.insert(path);
      return read_file(util::open_walked_file(file), path);
    });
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
