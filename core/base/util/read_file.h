// Reading the files of Corvandel's home, its data and state folders and a
// project. A file is opened without blocking and read only when it is a
// regular file, up to a size fitting its kind: a FIFO, a device or a link
// to one put in a file's place is neither waited on nor read without end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/beneath.h"
#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

// Why a file that opened was not read; the typed cause of the refusal.
enum class FileRefusal { NotRegular, TooLarge };

// What a file held, and its status once it was open.
struct FileBytes {
  std::string bytes;
  struct stat status {};
};

// Limits for files whose format sets none: a secret token, a small
// document written whole (settings, a marker, a record), a store that grows
// with use, and a file that grows with every use (a ledger, a log, an
// agent's own state), each far past what any use makes it.
inline constexpr std::size_t kTokenFileLimit = 4096;
inline constexpr std::size_t kSmallFileLimit = 1024 * 1024;
inline constexpr std::size_t kStoreFileLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kLargeFileLimit = 256 * 1024 * 1024;

// Whether a link at the file's own name is followed.
enum class Links { Follow, Refuse };

// The flags of every read: a FIFO does not hold the open up, a terminal
// does not become this process's.
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The status of the open file; refused unless it is a regular file.
[[nodiscard]] Result<struct stat> regular_status(int fd);
// Every byte of the regular file open in `fd`, `limit` at most: a file
// holding more, or grown past it while read, is refused.
[[nodiscard]] Result<FileBytes> read_regular(int fd, std::size_t limit);
// The first `limit` bytes of the regular file open in `fd`, for readers
// of a file's head.
[[nodiscard]] Result<std::string> read_regular_prefix(int fd, std::size_t limit);

// The file opened with kReadFlags and checked to be a regular file.
[[nodiscard]] Result<UniqueFd> open_regular(const std::filesystem::path& path, Links links = Links::Follow);

// The file's bytes, as read_regular reads them; none when nothing has the
// file's name. Every error names the file: "could not read <file>: <why>".
[[nodiscard]] Result<std::optional<FileBytes>> read_file(const std::filesystem::path& path, std::size_t limit,
                                                         Links links = Links::Follow);
// As read_file, a missing file an error like the others.
[[nodiscard]] Result<FileBytes> read_existing(const std::filesystem::path& path, std::size_t limit,
                                              Links links = Links::Follow);
// A file of a project, opened below its root: never through a link.
[[nodiscard]] Result<std::optional<FileBytes>> read_file_beneath(const Beneath& root, std::string_view relative,
                                                                 std::size_t limit);

// The token a token file holds: UTF-8 text, white space around it trimmed.
// A link at the file's name is refused.
[[nodiscard]] Result<std::string> read_token_file(const std::filesystem::path& path);

bool refused_as(const Error& error, FileRefusal why);
// Nothing has the name (ENOENT).
bool is_missing(const Error& error);

}  // namespace corvandel::util
