// The recent projects: the project folders opened in the desktop
// application, newest first, in "recent-projects.json" in the application
// data directory. Other programs (the local engine among them) read the
// same file, so its format is fixed; a file that cannot be read or
// understood is set aside (kept under another name, never overwritten) and
// the list starts again empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::recent {

inline constexpr const char* kFileName = "recent-projects.json";
// The file keeps, and a listing shows, at most this many projects.
inline constexpr std::size_t kMaxProjects = 15;
// A larger file is refused; a file of exactly this size is read.
inline constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// The store file in the application's data folder (util::app_data_dir).
std::filesystem::path store_path();

struct SavedProject {
  std::filesystem::path path;
  std::uint64_t last_opened_unix_ms = 0;
};

// The file's content.
struct Store {
  std::vector<SavedProject> projects;  // newest first
};

// One row of a listing.
struct RecentProject {
  std::string name;  // last path component, empty when there is none
  std::string path;
  std::uint64_t last_opened_unix_ms = 0;
  // An absolute path, not the root, naming an existing directory now.
  bool available = false;
};

// The store file. A recording takes the lock other processes' recordings
// take too; the threads of this process go through SharedRecentStore.
class RecentStore {
 public:
  explicit RecentStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // No file reads as an empty store, and so does a file too large, not
  // understood, or not readable at all (another user's, or a folder), once
  // it is set aside (util::set_aside, told through util::notice). What
  // cannot be reached or set aside fails with "Cannot read recent projects
  // <path>: <error>".
  [[nodiscard]] static Result<Store> read(const std::filesystem::path& path);
  // Puts the folder (made canonical) first with the current time, reading
  // and writing the file under the lock of "<file>.lock". Fails
  // with "Choose a project folder, not the filesystem root" for the root
  // folder or a non-directory, with util::kOwnStorage for one of
  // Corvandel's own folders, and with read's message, leaving the file
  // untouched, when the store cannot be read.
  [[nodiscard]] Result<void> record(const std::filesystem::path& folder) const;
  static std::vector<RecentProject> list(const Store& store);

 private:
  std::filesystem::path path_;
};

// The store behind the lock that serialises this process's recordings and
// listings, as the desktop state holds it.
class SharedRecentStore {
 public:
  explicit SharedRecentStore(std::filesystem::path path) : store_(std::move(path)) {}

  // Read, change and write under one lock, so two recordings at once
  // cannot lose an entry.
  [[nodiscard]] Result<void> record(const std::filesystem::path& folder);
  [[nodiscard]] Result<std::vector<RecentProject>> listing();

 private:
  std::mutex mutex_;
  RecentStore store_;
};

}  // namespace corvandel::recent
