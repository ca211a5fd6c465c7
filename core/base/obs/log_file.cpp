/*
 * Keeps a private log file and moves it aside when the next line would push it past its size cap.
 * Opening prepares the folder and file and takes the current length as the starting size, so text
 * from an earlier run counts towards the cap. Each append then runs the size check, a rotation if
 * due, and the write. An error on that path closes the descriptor, and a closed descriptor is what
 * marks the log as disabled.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base/obs/log.h"
#include "core/base/obs/log_parts.h"
#include "core/base/obs/sanitize.h"
#include "core/base/obs/stderr_line.h"
#include "core/base/util/paths.h"

namespace corvandel::obs::log {

namespace {

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p giving every folder it creates mode 0700. An existing folder is
// fine; the error of the deepest failing mkdir is the one reported.
Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return {};
  int error = errno;
  fs::path parent = dir.parent_path();
  // ENOENT means a parent is missing, so it is made first and this folder tried again. The root is
  // its own parent, which ends the recursion.
  if (error == ENOENT && !parent.empty() && parent != dir) {
    TRY(create_private_dirs(parent));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    error = errno;
  }
  if (is_folder(dir)) return {};
  return fail(Error::os(error));
}

// Opens for appending, creating the file private; a symbolic link at the
// path is refused rather than followed.
Result<util::UniqueFd> open_append(const fs::path& path) {
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  // The mode passed to open applies only to a file it creates; an existing one is narrowed here.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return fd;
}

}  // namespace

namespace file {

fs::path rotated(const fs::path& path, std::uint32_t n) { return fmt::format("{}.{}", path.native(), n); }

Result<void> rename_if_present(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int error = errno;
  // ENOENT also stands for a missing destination folder; only a missing
  // source is fine.
  struct stat info {};
  if (error == ENOENT && ::lstat(from.c_str(), &info) != 0 && errno == ENOENT) return {};
  return fail(Error::os(error));
}

}  // namespace file

Result<LogFile> LogFile::open(fs::path path, std::uint64_t max_bytes, std::uint32_t keep) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail("log path has no parent directory");
  TRY(create_private_dirs(parent));
  if (::chmod(parent.c_str(), 0700) != 0) return fail(Error::last_os());
  util::UniqueFd fd = TRY(open_append(path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(Error::last_os());
  return LogFile(std::move(path), max_bytes, keep, static_cast<std::uint64_t>(info.st_size), std::move(fd));
}

Result<void> LogFile::rotate() {
  // Closed first, as an open descriptor would follow the file to its new name.
  fd_.reset();
  fs::path oldest = file::rotated(path_, keep_);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  // Highest number first, so no copy is overwritten before it has moved. With keep_ 3, .3 is
  // deleted, .2 becomes .3, .1 becomes .2, and the current file then becomes .1.
  for (std::uint32_t n = keep_; n >= 2; --n) {
    TRY(file::rename_if_present(file::rotated(path_, n - 1), file::rotated(path_, n)));
  }
  TRY(file::rename_if_present(path_, file::rotated(path_, 1)));
  fd_ = TRY(open_append(path_));
  size_ = 0;
  return {};
}

Result<void> LogFile::write_text(std::string_view text) {
  // With a cap of 100 and 90 bytes written, 10 more still fit and 11 rotate. An empty file is not
  // rotated, so a text longer than the cap is written whole.
  if (size_ > 0 && size_ + text.size() > max_bytes_) TRY(rotate());
  TRY(util::write_all(fd_.get(), text.data(), text.size()));
  size_ += text.size();
  return {};
}

void LogFile::append(std::string_view line) {
  if (!fd_) return;
  std::string text(line);
  text.push_back('\n');
  auto written = write_text(text);
  if (written) return;
  detail::write_stderr(fmt::format("corvandel: log file {} disabled: {}\n", sanitize::paths(util::path_text(path_)),
                                   written.error().full_message()));
  fd_.reset();
}

}  // namespace corvandel::obs::log
