#include "core/dot/brain/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/uuid.h"
#include "core/dot/memory/memory.h"
#include "core/dot/storage/storage.h"

namespace corvandel::dot::brain::guard {

namespace fs = std::filesystem;
using storage::memory_dir::MemoryDirectory;
using storage::memory_dir::MemoryFileMode;

namespace {

constexpr std::string_view kNewestBackup = ".bak.1";

bool not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::NotFound;
}

struct Read {
  std::optional<std::string> content;  // none: no file
  struct stat identity {};
};

Result<Read> read_file(const MemoryDirectory& dir, const std::string& name) {
  auto file = dir.open_file(name, MemoryFileMode::Read);
  if (!file) {
    if (not_found(file.error())) return Read{};
    return fail(std::move(file).error());
  }
  Read read;
  if (::fstat(file->get(), &read.identity) != 0) return fail(Error::last_os());
  read.content = TRY(util::read_regular(file->get(), util::kStoreFileLimit)).bytes;
  return read;
}

Result<FileState> file_state(const MemoryDirectory& dir, const std::string& name) {
  FileState state;
  state.content = TRY(read_file(dir, name)).content;
  Read backup = TRY(read_file(dir, name + std::string(kNewestBackup)));
  state.backup = std::move(backup.content);
  if (state.backup) {
    state.backup_changed = backup.identity.st_ctim;
    state.backup_inode = backup.identity.st_ino;
  }
  return state;
}

bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// The memory module replaces ".bak.1" with every write it makes.
bool backup_replaced(const FileState& saved, const FileState& now) {
  if (!now.backup) return false;
  return !saved.backup || saved.backup_inode != now.backup_inode || !same_time(saved.backup_changed, now.backup_changed) ||
         *saved.backup != *now.backup;
}

// Locks in sorted order, as the snapshot took them.
std::vector<util::UniqueFd> lock_all(const std::vector<Snapshot::Entry>& entries) {
  std::vector<util::UniqueFd> locks;
  for (const auto& entry : entries) {
    auto lock = memory::lock_at(*entry.dir, entry.name);
    // Restoring matters more than the lock: the memory module replaces
    // files atomically, so an unlocked restore cannot tear one.
    if (lock) locks.push_back(std::move(*lock));
  }
  return locks;
}

bool restore_entry(const Snapshot::Entry& entry) {
  const MemoryDirectory& dir = *entry.dir;
  auto now = file_state(dir, entry.name);
  const bool moved_on = now && backup_replaced(entry.saved, *now);
  const std::optional<std::string>& wanted = moved_on ? now->backup : entry.saved.content;
  if (now && now->content == wanted) return false;
  if (!wanted) {
    if (!now || !now->content) return false;
    // Errors are ignored: the file still counts as put back.
    (void)::unlinkat(dir.descriptor(), entry.name.c_str(), 0);
    return true;
  }
  (void)dir.write_atomic(entry.name, *wanted);
  return true;
}

}  // namespace

Result<Workspace> Workspace::create(const fs::path& home) {
  fs::path folder = home / "brain-cwd" / util::new_uuid_v4();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return fail(Error::os(error.value()).context("could not make the brain's folder " + util::path_text(folder)));
  }
  return Workspace(std::move(folder));
}

Workspace::~Workspace() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<memory::MemoryFile> memory_files(const std::optional<fs::path>& project) {
  std::vector<memory::MemoryFile> files = {memory::user_path()};
  if (project) files.push_back(memory::project_file(*project));
  return files;
}

Result<Snapshot> snapshot(std::vector<memory::MemoryFile> files) {
  const auto by_path = [](const memory::MemoryFile& a, const memory::MemoryFile& b) { return a.path < b.path; };
  const auto same_path = [](const memory::MemoryFile& a, const memory::MemoryFile& b) { return a.path == b.path; };
  std::sort(files.begin(), files.end(), by_path);
  files.erase(std::unique(files.begin(), files.end(), same_path), files.end());
  Snapshot taken;
  std::vector<util::UniqueFd> locks;
  for (const auto& file : files) {
    memory::MemoryLocation location = TRY(memory::locate(file));
    locks.push_back(TRY(memory::lock_at(*location.dir, location.name)));
    Snapshot::Entry entry;
    entry.path = file.path;
    entry.name = std::move(location.name);
    entry.dir = std::move(location.dir);
    entry.saved = TRY(file_state(*entry.dir, entry.name));
    taken.entries_.push_back(std::move(entry));
  }
  return taken;
}

bool Snapshot::restore_changed() const {
  std::vector<util::UniqueFd> locks = lock_all(entries_);
  bool restored = false;
  for (const auto& entry : entries_) restored = restore_entry(entry) || restored;
  return restored;
}

}  // namespace corvandel::dot::brain::guard
