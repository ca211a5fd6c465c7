#include "tests/support/endless_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace corvandel::testing {

namespace fs = std::filesystem;

WaitingFifo::WaitingFifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  held_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (held_ < 0) throw std::system_error(errno, std::generic_category(), "open the FIFO");
  writer_ = std::thread([this] { write_empty(); });
}

// Each open waits for a reader; closing at once gives that reader the end
// of the file.
void WaitingFifo::write_empty() {
  while (!stop_.load()) {
    int fd = ::open(reopen_path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return;
    ::close(fd);
  }
}

std::string WaitingFifo::reopen_path() const { return "/proc/self/fd/" + std::to_string(held_); }

WaitingFifo::~WaitingFifo() {
  stop_.store(true);
  // Held open until the writer is joined, its last open cannot wait.
  int reader = ::open(reopen_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (reader >= 0) ::close(reader);
  ::close(held_);
}

void link_to_zero(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink("/dev/zero", path);
}

}  // namespace corvandel::testing
