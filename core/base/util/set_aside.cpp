#include "core/base/util/set_aside.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/base/util/exclusive_rename.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/time.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;

struct NoticeSink {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

NoticeSink& notice_sink() {
  static NoticeSink sink;
  return sink;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes.append(suffix);
  return fs::path(std::move(bytes));
}

Result<UniqueFd> lock_folder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  UniqueFd fd = TRY(open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::last_os().context("could not lock " + path_text(folder)));
  }
  return fd;
}

// Two damaged files of one name within a millisecond: the later one takes
// a counted name rather than replacing the first.
Result<fs::path> rename_aside(const fs::path& file) {
  const std::string stamp = ".corrupt-" + std::to_string(std::max<std::int64_t>(now_unix_ms(), 0));
  fs::path moved = with_suffix(file, stamp);
  for (int attempt = 1;; ++attempt) {
    auto renamed = exclusive_rename(file, moved, false);
    if (renamed) return moved;
    const IoError* io = renamed.error().io_error();
    if (io == nullptr || io->os_code != EEXIST || attempt == 100) {
      return fail(std::move(renamed).error().context("could not set " + path_text(file) + " aside"));
    }
    moved = with_suffix(file, stamp + "-" + std::to_string(attempt));
  }
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat status;
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::string set_aside_notice(const SetAside& aside, std::string_view then) {
  std::string text = path_text(aside.file) + " could not be read (" + aside.cause + "); it was set aside as " +
                     path_text(aside.moved_to);
  if (!then.empty()) text.append("; ").append(then);
  return text;
}

Result<std::optional<SetAside>> set_aside(const fs::path& file, const std::optional<FileIdentity>& seen,
                                          std::string cause, std::span<const std::string_view> siblings) {
  const UniqueFd folder_lock = TRY(lock_folder(file));
  if (!seen || file_identity(file) != seen) return std::optional<SetAside>();
  fs::path moved_to = TRY(rename_aside(file));
  SetAside aside{file, std::move(moved_to), std::move(cause)};
  for (std::string_view suffix : siblings) {
    const fs::path sibling = with_suffix(file, suffix);
    if (!file_identity(sibling)) continue;
    TRY_CONTEXT(exclusive_rename(sibling, with_suffix(aside.moved_to, suffix), false),
                "could not set " + path_text(sibling) + " aside");
  }
  return std::optional<SetAside>(std::move(aside));
}

void set_notice_sink(std::function<void(const std::string&)> sink) {
  NoticeSink& target = notice_sink();
  std::lock_guard lock(target.mutex);
  target.sink = std::move(sink);
}

void notice(const std::string& text) {
  NoticeSink& target = notice_sink();
  std::lock_guard lock(target.mutex);
  if (target.sink) {
    target.sink(text);
  } else {
    std::fprintf(stderr, "corvandel: %s\n", text.c_str());
  }
}

}  // namespace corvandel::util
