#include "core/dot/brain/guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/uuid.h"
#include "core/dot/memory/memory.h"

namespace corvandel::dot::brain::guard {

namespace fs = std::filesystem;
using storage::memory_dir::MemoryDirectory;
using storage::memory_dir::MemoryFileMode;

namespace {

bool not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::NotFound;
}

// The file's bytes; none: no file.
Result<std::optional<std::string>> read_file(const MemoryDirectory& dir, const std::string& name) {
  auto file = dir.open_file(name, MemoryFileMode::Read);
  if (!file) {
    if (not_found(file.error())) return std::optional<std::string>();
    return fail(std::move(file).error());
  }
  return std::optional<std::string>(TRY(util::read_regular(file->get(), util::kStoreFileLimit)).bytes);
}

// Takes away what the tool left at the name: a file, or what does not read
// as one (a FIFO, an empty folder), which a write could not replace.
void remove_entry(const MemoryDirectory& dir, const std::string& name) {
  if (::unlinkat(dir.descriptor(), name.c_str(), 0) != 0 && errno == EISDIR) {
    (void)::unlinkat(dir.descriptor(), name.c_str(), AT_REMOVEDIR);
  }
}

bool restore_file(const MemoryDirectory& dir, const Snapshot::Saved& saved) {
  auto now = read_file(dir, saved.name);
  if (now && *now == saved.content) return false;
  if (!now || !saved.content) remove_entry(dir, saved.name);
  // Errors are ignored: the file still counts as put back.
  if (saved.content) (void)dir.write_atomic(saved.name, *saved.content);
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
  // Dropped on a failure, releasing the locks taken so far.
  Snapshot taken;
  for (const auto& file : files) {
    memory::MemoryLocation location = TRY(memory::locate(file));
    taken.locks_.push_back(
        TRY_CONTEXT(memory::lock_at(*location.dir, location.name), "could not lock memory store"));
    Snapshot::Entry entry{.dir = location.dir, .files = {}};
    entry.files.push_back({location.name, TRY(read_file(*location.dir, location.name))});
    for (unsigned generation = 1; generation <= memory::kBackupGenerations; ++generation) {
      std::string name = memory::backup_name(location.name, generation);
      // A backup that does not read (a folder in its place) is left as it
      // is: there is nothing to put back.
      if (auto content = read_file(*location.dir, name)) entry.files.push_back({std::move(name), std::move(*content)});
    }
    taken.entries_.push_back(std::move(entry));
  }
  return taken;
}

bool Snapshot::restore_changed() const {
  bool restored = false;
  for (const auto& entry : entries_) {
    for (const auto& saved : entry.files) restored = restore_file(*entry.dir, saved) || restored;
  }
  return restored;
}

}  // namespace corvandel::dot::brain::guard
