/*
 * Reads terminal output in two steps, a poll with a time-out and then the real read, so that a
 * stop flag set by another thread is noticed even when no output comes. The poll runs on a
 * duplicate of the master's descriptor that the reader owns.
 */
#include "core/terminal/terminal/cancellable_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace corvandel::terminal {

namespace {

// How long a read waits before it looks at the stop flag again.
constexpr int kStopFlagCheckMs = 50;

Result<util::UniqueFd> copy_descriptor(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_os());
  return util::UniqueFd(copy);
}

}  // namespace

Result<CancellablePtyReader> CancellablePtyReader::create(PtyReader reader, const PtyMaster& master,
                                                          std::shared_ptr<const std::atomic<bool>> stop) {
  std::optional<int> fd = master.raw_fd();
  if (!fd) return fail("PTY master does not expose a pollable descriptor");
  util::UniqueFd copy = TRY(copy_descriptor(*fd));
  return CancellablePtyReader(std::move(reader), std::move(stop), std::move(copy));
}

Result<std::size_t> CancellablePtyReader::read(std::span<char> buffer) {
  // Returns before any wait; this 0 does not mean that the output ended.
  if (buffer.empty()) return std::size_t{0};
  while (true) {
    // Checked before each poll, so a set flag wins even over output that is ready.
    if (stopped()) return std::size_t{0};
    struct pollfd waiting {fd_.get(), POLLIN, 0};
    int rc = ::poll(&waiting, 1, kStopFlagCheckMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (rc == 0) continue;
    if (waiting.revents & POLLNVAL) return fail(Error::io(IoKind::Other, "PTY polling descriptor became invalid"));
    // A hang-up or error event also gets here, and the read itself then tells how the output
    // ended.
    return reader_.read(buffer);
  }
}

}  // namespace corvandel::terminal
