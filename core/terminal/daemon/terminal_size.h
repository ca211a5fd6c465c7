// A tab's terminal size, as the daemon and the attach bridge read it from
// the tab's own terminal and pass it to a session.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <optional>

namespace corvandel::daemon {

struct TermSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TermSize&) const = default;
};

inline std::optional<TermSize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return TermSize{size.ws_col, size.ws_row};
}

// One row fewer: given before the real size at an attach, it makes the
// program redraw even when the tab's size is the one it had.
inline TermSize redraw_nudge(TermSize size) {
  return {size.cols, static_cast<std::uint16_t>(size.rows == 0 ? 0 : size.rows - 1)};
}

}  // namespace corvandel::daemon
