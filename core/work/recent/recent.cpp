#include "core/work/recent/recent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::recent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryPrefix = "recent-projects-";

Result<SavedProject> read_saved_project(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SavedProject"));
  SavedProject project;
  project.path = TRY(reader.required<std::string>("path"));
  project.last_opened_unix_ms = TRY(reader.required<std::uint64_t>("lastOpenedUnixMs"));
  return project;
}

// Keys other than the known ones are ignored.
Result<Store> parse_store(std::string_view text) {
  nlohmann::json document = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(document, "struct Store"));
  Store store;
  store.projects = TRY(reader.required("projects", util::array_of(read_saved_project)));
  return store;
}

// The file's bytes and which file they came from; none when there is no
// file.
struct RecentRead {
  std::string text;
  util::FileIdentity identity;
};

Result<std::optional<RecentRead>> read_recent_file(const fs::path& path) {
  auto fd = util::open_fd(path.c_str(), util::kReadFlags);
  if (!fd) {
    if (util::is_missing(fd.error())) return std::optional<RecentRead>();
    return fail(std::move(fd).error());
  }
  util::FileBytes read = TRY(util::read_regular(fd->get(), kMaxFileBytes));
  return std::optional<RecentRead>(RecentRead{std::move(read.bytes), util::identity_of(read.status)});
}

Error recent_unreadable(const fs::path& path, const Error& cause) {
  return Error::msg("Cannot read recent projects " + util::path_text(path) + ": " + cause.full_message());
}

// What stands at the path but cannot be read at all: a file another user
// left (a `sudo` run), a folder, a FIFO or a device.
bool unreadable_entry(const Error& error) {
  const IoError* io = error.io_error();
  if (io != nullptr && (io->os_code == EACCES || io->os_code == EPERM)) return true;
  return util::refused_as(error, util::FileRefusal::NotRegular);
}

Result<Store> read_recent_store(const fs::path& path, bool again);

// Sets the file `seen` at the path aside for `damage` and starts the list
// again. When it cannot be moved, the failure names the move's error, or
// for a file that could not even be read, why not.
Result<Store> start_again(const fs::path& path, const util::FileIdentity& seen, const Error& damage, bool readable,
                          bool again) {
  auto aside = util::set_aside(path, seen, damage.full_message());
  if (!aside) return fail(recent_unreadable(path, readable ? aside.error() : damage));
  if (*aside) {
    util::notice(util::set_aside_notice(**aside, "the recent projects start again empty"));
    return Store{};
  }
  return again ? read_recent_store(path, false) : Store{};
}

// A file no reader understands or can read is set aside and the list
// starts again; the window and the engine both read it, whichever comes
// first. When the other came first, its new file is read.
Result<Store> read_recent_store(const fs::path& path, bool again) {
  // What a process killed while writing the store left beside it.
  util::remove_stale_temporaries(path.parent_path(), kTemporaryPrefix);
  auto read = read_recent_file(path);
  if (!read) {
    const bool too_large = util::refused_as(read.error(), util::FileRefusal::TooLarge);
    const std::optional<util::FileIdentity> seen = util::file_identity(path);
    if (!(too_large || unreadable_entry(read.error())) || !seen) return fail(recent_unreadable(path, read.error()));
    return start_again(path, *seen, read.error(), too_large, again);
  }
  if (!*read) return Store{};
  Result<Store> store = parse_store((*read)->text);
  if (store) return store;
  return start_again(path, (*read)->identity, store.error(), true, again);
}

// Two-space indentation, keys in the fixed order, no final line break.
Result<std::string> render(const Store& store) {
  nlohmann::ordered_json projects = nlohmann::ordered_json::array();
  for (const SavedProject& project : store.projects) {
    std::string path = project.path.native();
    if (!util::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
    projects.push_back({{"path", std::move(path)}, {"lastOpenedUnixMs", project.last_opened_unix_ms}});
  }
  nlohmann::ordered_json document = {{"projects", std::move(projects)}};
  return document.dump(2);
}

std::uint64_t now_unix_ms() {
  std::int64_t now = util::now_unix_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

Result<fs::path> project_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  if (!fs::is_directory(canonical, ec) || canonical == canonical.root_path()) {
    return fail("Choose a project folder, not the filesystem root");
  }
  TRY(util::refuse_own_folder(canonical));
  return canonical;
}

std::string last_component(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();  // "a/b/"
  if (name == "..") return {};
  return util::lossy_utf8(name.native());
}

bool available(const fs::path& path) {
  std::error_code ec;
  return path.is_absolute() && path != path.root_path() && fs::is_directory(path, ec);
}

}  // namespace

fs::path store_path() { return util::app_data_dir() / kFileName; }

Result<Store> RecentStore::read(const fs::path& path) { return read_recent_store(path, true); }

Result<void> RecentStore::record(const fs::path& folder) const {
  fs::path canonical = TRY(project_folder(folder));
  // Recordings of every process (windows, the engine) take turns; readers
  // need no lock, as each replaces the file whole.
  const util::UniqueFd turn = TRY(host::lock_beside(path_));
  Store store = TRY(read(path_));
  std::erase_if(store.projects, [&](const SavedProject& saved) { return saved.path == canonical; });
  store.projects.insert(store.projects.begin(), SavedProject{canonical, now_unix_ms()});
  if (store.projects.size() > kMaxProjects) store.projects.resize(kMaxProjects);
  std::string text = TRY(render(store));
  return util::replace_store_file(path_, kTemporaryPrefix, text, "Missing recent-projects directory");
}

std::vector<RecentProject> RecentStore::list(const Store& store) {
  std::vector<RecentProject> rows;
  for (const SavedProject& saved : store.projects) {
    if (rows.size() == kMaxProjects) break;
    rows.push_back(RecentProject{last_component(saved.path), util::path_text(saved.path),
                                 saved.last_opened_unix_ms, available(saved.path)});
  }
  return rows;
}

Result<void> SharedRecentStore::record(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  return store_.record(folder);
}

Result<std::vector<RecentProject>> SharedRecentStore::listing() {
  std::lock_guard lock(mutex_);
  Store store = TRY(RecentStore::read(store_.path()));
  return RecentStore::list(store);
}

}  // namespace corvandel::recent
