#include "core/work/recent/recent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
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

Result<std::string> read_whole(const fs::path& path) {
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), O_RDONLY));
  return util::read_all(fd.get());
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

Result<Store> RecentStore::read(const fs::path& path) {
  // What a process killed while writing the store left beside it.
  util::remove_stale_temporaries(path.parent_path(), kTemporaryPrefix);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Store{};
    return fail("Cannot read recent projects: " + Error::last_os().message());
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    return fail("Recent projects file is too large; it has not been overwritten");
  }
  std::string text = TRY(read_whole(path));
  Result<Store> store = parse_store(text);
  if (!store) return fail("Cannot parse recent projects; original file preserved: " + store.error().full_message());
  return store;
}

Result<void> RecentStore::record(const fs::path& folder) const {
  fs::path canonical = TRY(project_folder(folder));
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
