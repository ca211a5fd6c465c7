#include "tests/support/endless_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/util/fd.h"

namespace corvandel::testing {

namespace fs = std::filesystem;

WaitingFifo::WaitingFifo(const fs::path& path, std::string content) : content_(std::move(content)) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  held_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (held_ < 0) throw std::system_error(errno, std::generic_category(), "open the FIFO");
  writer_ = std::thread([this] { write_each_reader(); });
}

// Each open waits for a reader. Only the first gets the content: a reader
// that is still reading when the writer opens again must not read it
// twice. A reader that is gone before the content is written costs the
// write, not the process (SIGPIPE).
void WaitingFifo::write_each_reader() {
  const util::PipeSignalHeld held;
  bool first = true;
  while (!stop_.load()) {
    int fd = ::open(reopen_path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return;
    if (first) (void)util::write_all(fd, content_.data(), content_.size());
    first = false;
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
