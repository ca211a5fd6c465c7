// Reading an agent's output stream line by line. Bytes that are not UTF-8
// become U+FFFD and reading goes on: an agent's bad byte never ends its
// chat's output. A line too long to keep is left out and told.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "core/base/util/text.h"

namespace corvandel::chat {

// How long an agent's output may stay quiet once the agent has exited
// before its stream counts as ended: a process that left the agent's group
// (a server it started in a session of its own) may hold the pipe open for
// as long as it lives, and the turn must not wait for it.
inline constexpr std::chrono::milliseconds kQuietAfterExit{500};

namespace detail {

template <class OnLine, class OnCut>
void take_line(const util::Line& line, OnLine& on_line, OnCut& on_cut) {
  if (line.cut) {
    on_cut();
  } else if (util::is_valid_utf8(line.text)) {
    on_line(line.text);
  } else {
    const std::string decoded = util::lossy_utf8(line.text);
    on_line(std::string_view(decoded));
  }
}

// Waits for the output or the agent's exit: the poll's answer, -1 on a
// failure other than an interruption.
inline int wait_for_output(int fd, int exited, bool agent_gone) {
  while (true) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {exited, POLLIN, 0}};
    const int ready = ::poll(watched, agent_gone ? 1 : 2, agent_gone ? static_cast<int>(kQuietAfterExit.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    return (watched[0].revents != 0 ? 1 : 0) | (!agent_gone && watched[1].revents != 0 ? 2 : 0);
  }
}

}  // namespace detail

// Calls on_line(std::string_view) for every line until the end of the
// stream or a read error, and on_cut() for each line over
// util::kMaxLineBytes; a last line without a line feed counts.
template <class OnLine, class OnCut>
void read_lines(int fd, OnLine&& on_line, OnCut&& on_cut) {
  util::read_lines(fd, [&](const util::Line& line) { detail::take_line(line, on_line, on_cut); });
}

// A descriptor that becomes readable once the agent `agent` exits; taken
// before the agent is reaped, whose id may then be another's. None where
// the system has no process descriptors.
inline util::UniqueFd watch_exit(pid_t agent) {
  // glibc 2.36 declares pidfd_open without C linkage for C++.
  return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
}

// As read_lines for an agent's output, with `exited` from watch_exit: the
// stream also ends once the agent has exited and the pipe then stays quiet
// for kQuietAfterExit. What the pipe holds when the agent exits is still
// read. Without `exited`, as read_lines. The descriptor is made
// non-blocking.
template <class OnLine, class OnCut>
void read_agent_lines(int fd, const util::UniqueFd& exited, OnLine&& on_line, OnCut&& on_cut) {
  if (!exited || !util::set_nonblocking(fd)) {
    read_lines(fd, on_line, on_cut);
    return;
  }
  util::LineSplitter splitter;
  char buffer[8192];
  bool agent_gone = false;
  while (true) {
    const int ready = detail::wait_for_output(fd, exited.get(), agent_gone);
    if (ready <= 0) break;
    if ((ready & 2) != 0) agent_gone = true;
    if ((ready & 1) == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                  [&](const util::Line& line) { detail::take_line(line, on_line, on_cut); });
  }
  if (std::optional<util::Line> last = splitter.finish()) detail::take_line(*last, on_line, on_cut);
}

}  // namespace corvandel::chat
