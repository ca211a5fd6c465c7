/*
 * Walks a file backwards by putting blocks in front of one buffer and cutting lines off its end.
 * Each call to previous first drops the line it handed out before, then looks for the last line
 * feed left and reads a further block when there is none. The returned view points into that
 * buffer, which is why the cut waits for the next call.
 */
#include "core/base/util/lines_from_end.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvandel::util {

Result<std::optional<std::string_view>> LinesFromEnd::previous() {
  if (given_) {
    held_.resize(*given_);
    searched_ = 0;
    given_.reset();
  }
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    TRY(read_before());
    if (held_.back() == '\n') held_.pop_back();
  }
  for (;;) {
    const std::size_t unsearched = held_.size() - searched_;
    const void* found = unsearched == 0 ? nullptr : ::memrchr(held_.data(), '\n', unsearched);
    if (found != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - held_.data());
      given_ = at;
      return std::optional(std::string_view(held_).substr(at + 1));
    }
    if (start_ == 0) {
      done_ = true;
      given_ = 0;
      return std::optional(std::string_view(held_));
    }
    // Only the block about to go in front still needs a search. With "bb" held and "a\n" read
    // next, searched_ is 2, so the second search covers just the first 2 of 4 bytes.
    searched_ = held_.size();
    TRY(read_before());
  }
}

Result<void> LinesFromEnd::read_before() {
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block_, start_));
  std::string block(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::pread(fd_, block.data() + got, size - got, static_cast<off_t>(start_ - size + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) return fail(Error::io(IoKind::UnexpectedEof, "the file became shorter while it was read"));
    got += static_cast<std::size_t>(n);
  }
  held_.insert(0, block);
  start_ -= size;
  return {};
}

}  // namespace corvandel::util
