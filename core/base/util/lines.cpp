#include "core/base/util/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void LineSplitter::release() {
  if (handed_out_) pending_.clear();
  handed_out_ = false;
}

Line cut_line(std::string_view first_bytes, std::size_t limit) {
  std::size_t end = floor_char_boundary(first_bytes, limit);
  if (limit - end > 3) end = limit;  // no character is that long: these bytes are no UTF-8
  return Line{first_bytes.substr(0, end), true};
}

// The line that ends with `piece`: whole when, without its carriage
// return, it fits the limit.
std::optional<Line> LineSplitter::ended(std::string_view piece) {
  if (skipping_) {
    skipping_ = false;
    return std::nullopt;
  }
  const bool carriage_return = piece.empty() ? pending_.ends_with('\r') : piece.ends_with('\r');
  const bool fits = pending_.size() + piece.size() - (carriage_return ? 1 : 0) <= limit_;
  if (pending_.empty()) return fits ? Line{without_carriage_return(piece), false} : cut_line(piece, limit_);
  // pending_ holds at most limit_ + 1 bytes, so only what may still show is added.
  pending_.append(piece.substr(0, limit_ + 1 - std::min(pending_.size(), limit_ + 1)));
  handed_out_ = true;
  return fits ? Line{without_carriage_return(pending_), false} : cut_line(pending_, limit_);
}

std::optional<Line> LineSplitter::take(std::string_view& bytes) {
  release();
  const void* feed = std::memchr(bytes.data(), '\n', bytes.size());
  if (feed != nullptr) {
    const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
    const std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    return ended(piece);
  }
  const std::string_view piece = bytes;
  bytes = {};
  if (skipping_) return std::nullopt;
  // A carriage return may still follow the limit's last byte: one byte
  // more than the limit is held before the line counts as too long.
  const std::size_t room = limit_ + 1 - pending_.size();
  if (piece.size() <= room) {
    pending_.append(piece);
    return std::nullopt;
  }
  pending_.append(piece.substr(0, room));
  skipping_ = true;
  handed_out_ = true;
  return cut_line(pending_, limit_);
}

std::optional<Line> LineSplitter::finish() {
  release();
  if (std::exchange(skipping_, false) || pending_.empty()) return std::nullopt;
  handed_out_ = true;
  const std::string_view line = without_carriage_return(pending_);
  return line.size() <= limit_ ? Line{line, false} : cut_line(line, limit_);
}

Result<std::optional<Line>> LineReader::next() {
  while (true) {
    if (ended_) return splitter_.finish();
    while (!rest_.empty()) {
      if (std::optional<Line> line = splitter_.take(rest_)) return line;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    ended_ = n == 0;
    rest_ = std::string_view(buffer_, static_cast<std::size_t>(n));
  }
}

}  // namespace corvandel::util
