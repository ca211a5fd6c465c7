/*
 * Opens files without blocking and checks the open descriptor before reading, so the type and size
 * checked belong to the very file that is read, whatever happens to its name meanwhile. The path
 * readers pass the result of their open to read_opened_file, which turns a missing file into an
 * empty result and puts the file's name on other errors. Refusals carry a FileRefusal as typed
 * cause, which refused_as looks up.
 */
#include "core/base/util/read_file.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::util {
namespace fs = std::filesystem;

namespace {

Error file_refusal(FileRefusal why, std::string message) { return Error::with_cause(why, std::move(message)); }

Error larger_than_limit(std::size_t limit) {
  return file_refusal(FileRefusal::TooLarge, "is larger than " + std::to_string(limit) + " bytes");
}

// O_NOFOLLOW concerns the last part of the path alone; links among the parent folders are still
// followed.
int read_open_flags(Links links) { return kReadFlags | (links == Links::Refuse ? O_NOFOLLOW : 0); }

Error naming_file(const fs::path& file, Error cause) {
  return std::move(cause).context("could not read " + path_text(file));
}

// What the caller opened (with kReadFlags), named `file` in errors.
Result<std::optional<FileBytes>> read_opened_file(Result<UniqueFd> opened, const fs::path& file, std::size_t limit) {
  if (!opened) {
    // A missing file is a success holding nothing, so callers can tell it from a file that exists
    // but is empty.
    if (is_missing(opened.error())) return std::optional<FileBytes>();
    return fail(naming_file(file, std::move(opened).error()));
  }
  auto read = read_regular(opened->get(), limit);
  if (!read) return fail(naming_file(file, std::move(read).error()));
  return std::optional<FileBytes>(std::move(*read));
}

}  // namespace

Result<struct stat> regular_status(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Error::last_os());
  if (!S_ISREG(status.st_mode)) return fail(file_refusal(FileRefusal::NotRegular, "is not a regular file"));
  return status;
}

Result<FileBytes> read_regular(int fd, std::size_t limit) {
  FileBytes read;
  read.status = TRY(regular_status(fd));
  // Refuses by the reported size before any content is read; the check after the read covers a
  // size that has since changed.
  if (static_cast<std::uintmax_t>(read.status.st_size) > limit) return fail(larger_than_limit(limit));
  // One byte past the limit tells a file that grew while it was read.
  const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  read.bytes = TRY(read_up_to(fd, want));
  // With a limit of 4096, up to 4097 bytes are asked for, and getting 4097 means the file is too
  // large. At the largest size_t, adding one would wrap to zero, so the limit itself is used.
  if (read.bytes.size() > limit) return fail(larger_than_limit(limit));
  return read;
}

Result<std::string> read_regular_prefix(int fd, std::size_t limit) {
  // Called for its refusal alone; the status is dropped because a longer file is cut at the limit,
  // not refused.
  TRY(regular_status(fd));
  return read_up_to(fd, limit);
}

Result<UniqueFd> open_regular(const fs::path& path, Links links) {
  UniqueFd fd = TRY(open_fd(path.c_str(), read_open_flags(links)));
  TRY(regular_status(fd.get()));
  return fd;
}

Result<std::optional<FileBytes>> read_file(const fs::path& path, std::size_t limit, Links links) {
  return read_opened_file(open_fd(path.c_str(), read_open_flags(links)), path, limit);
}

Result<FileBytes> read_existing(const fs::path& path, std::size_t limit, Links links) {
  auto read = read_file(path, limit, links);
  if (!read) return fail(std::move(read).error());
  // Puts back the ENOENT that read_file turned into an empty result.
  if (!*read) return fail(naming_file(path, Error::os(ENOENT)));
  return std::move(**read);
}

Result<std::optional<FileBytes>> read_file_beneath(const Beneath& root, std::string_view relative, std::size_t limit) {
  // The joined path serves error messages; the open itself goes through root.
  return read_opened_file(root.open(relative, kReadFlags), root.path() / relative, limit);
}

Result<std::string> read_token_file(const fs::path& path) {
  FileBytes read = TRY(read_existing(path, kTokenFileLimit, Links::Refuse));
  if (!is_valid_utf8(read.bytes)) {
    return fail(naming_file(path, Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::string(trim_unicode(read.bytes));
}

bool refused_as(const Error& error, FileRefusal why) {
  // Null when the error has no such cause, as with a failed open.
  const FileRefusal* found = error.find<FileRefusal>();
  return found != nullptr && *found == why;
}

bool is_missing(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code == ENOENT;
}

}  // namespace corvandel::util
