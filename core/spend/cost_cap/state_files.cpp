/*
 * Reads and replaces the state files in a base folder's `.corvandel` folder, and takes the lock
 * that keeps their writers apart. `read_state` and `write_state` open the base first and work from
 * that descriptor, while `read` follows a plain path. None of them locks by itself: a
 * read-modify-write needs a `StateLock` constructed before the read and kept alive until
 * `write_state` has returned.
 */
#include "core/spend/cost_cap/state_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "core/base/util/beneath.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"

namespace corvandel::cost_cap::state_files {

namespace {

constexpr std::string_view kFolder = ".corvandel";

std::filesystem::path state_folder(const std::filesystem::path& base) { return base / kFolder; }

std::string state_relative(std::string_view name) { return std::string(kFolder) + "/" + std::string(name); }

}  // namespace

std::filesystem::path ledger_path(const std::filesystem::path& base) { return state_folder(base) / kLedgerName; }
std::filesystem::path paused_path(const std::filesystem::path& base) { return state_folder(base) / kPausedName; }

Result<std::string> read(const std::filesystem::path& path) {
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), util::kReadFlags));
  return TRY(util::read_regular(fd.get(), util::kSmallFileLimit)).bytes;
}

Result<std::string> read_state(const std::filesystem::path& base, std::string_view name) {
  const util::Beneath below = TRY(util::Beneath::open(base));
  util::UniqueFd fd = TRY(below.open(state_relative(name), util::kReadFlags));
  // The ledger alone gets the large limit; any other name is held to the small one.
  const std::size_t limit = name == kLedgerName ? util::kLargeFileLimit : util::kSmallFileLimit;
  return TRY(util::read_regular(fd.get(), limit)).bytes;
}

// An error without an I/O part counts as a different failure, not as a missing file.
bool is_not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::NotFound;
}

Result<void> write_state(const std::filesystem::path& base, std::string_view name, std::string_view bytes) {
  std::error_code error;
  // A base that already exists is no error here, and the next step needs it to exist.
  std::filesystem::create_directories(base, error);
  if (error) return fail(Error::os(error.value()));
  const util::Beneath below = TRY(util::Beneath::open(base));
  const util::UniqueFd folder = TRY(util::make_state_folder(below, 0777));
  return util::replace_private_at(folder.get(), name, bytes);
}

StateLock::StateLock(const std::filesystem::path& base) {
  auto below = util::Beneath::open(base);
  if (!below) return;
  auto folder = below->open(kFolder, O_RDONLY | O_DIRECTORY);
  if (!folder) return;
  while (::flock(folder->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;  // unlocked, as before this lock existed
  }
  // The lock lasts as long as this descriptor stays open, so it ends with the StateLock.
  folder_ = std::move(*folder);
}

}  // namespace corvandel::cost_cap::state_files
