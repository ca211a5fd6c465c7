// A file's lines from its last to its first, read a block at a time from
// the end: a reader that wants only the newest lines of an append-only log
// reads only as far back as they lie, whatever the log's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::util {

class LinesFromEnd {
 public:
  // Reads `fd` by offset from `size` (the file's size when the caller
  // looked) down to 0; the descriptor must outlive the reader. Lines are
  // cut at line feeds as a forward reader cuts them: a last line without
  // one counts, the empty text after a final one does not.
  explicit LinesFromEnd(int fd, std::uint64_t size, std::size_t block = 64 * 1024)
      : fd_(fd), start_(size), block_(block), done_(size == 0) {}

  // The line before the one given last, without its line feed (a carriage
  // return before it is kept); none after the file's first line. It lasts
  // until the next call. What is held is one block and the line being
  // read.
  [[nodiscard]] Result<std::optional<std::string_view>> previous();

 private:
  // Puts the block before the held bytes in front of them.
  [[nodiscard]] Result<void> read_before();

  int fd_;
  std::uint64_t start_;  // the file offset of held_'s first byte
  std::size_t block_;
  bool done_;
  bool started_ = false;
  std::string held_;        // the bytes from start_ up to the end of the next line
  std::size_t searched_ = 0;  // held_'s last bytes that hold no line feed
  std::optional<std::size_t> given_;  // where the line given last began, less its line feed
};

}  // namespace corvandel::util
