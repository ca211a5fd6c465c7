// Reading an agent's output stream line by line through an 8 KiB buffer.
// Bytes that are not UTF-8 become U+FFFD and reading goes on: an agent's
// bad byte never ends its chat's output.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/util/text.h"

namespace corvandel::chat {

namespace lines_detail {

template <class OnLine>
void deliver(std::string_view line, OnLine& on_line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (util::is_valid_utf8(line)) {
    on_line(line);
  } else {
    const std::string decoded = util::lossy_utf8(line);
    on_line(std::string_view(decoded));
  }
}

}  // namespace lines_detail

// Calls on_line(std::string_view) for every line until the end of the
// stream or a read error; a last line without a line feed counts.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  char buffer[8192];
  std::string pending;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (true) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (found == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
      if (pending.empty()) {
        lines_detail::deliver(chunk.substr(0, end), on_line);
      } else {
        pending.append(chunk.substr(0, end));
        lines_detail::deliver(pending, on_line);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty()) lines_detail::deliver(pending, on_line);
}

}  // namespace corvandel::chat
