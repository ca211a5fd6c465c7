#include "core/spend/cost_cap/state_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace corvandel::cost_cap::state_files {

namespace {

std::filesystem::path state_folder(const std::filesystem::path& base) { return base / ".corvandel"; }

}  // namespace

std::filesystem::path ledger_path(const std::filesystem::path& base) { return state_folder(base) / "cost.jsonl"; }
std::filesystem::path paused_path(const std::filesystem::path& base) { return state_folder(base) / "paused.json"; }

Result<std::string> read(const std::filesystem::path& path) {
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), O_RDONLY));
  return util::read_all(fd.get());
}

bool is_not_found(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoKind::NotFound;
}

StateLock::StateLock(const std::filesystem::path& base) {
  auto folder = util::open_fd(state_folder(base).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return;
  while (::flock(folder->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;  // unlocked, as before this lock existed
  }
  folder_ = std::move(*folder);
}

}  // namespace corvandel::cost_cap::state_files
