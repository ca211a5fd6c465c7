// The output of agents and tools, line by line, without ever holding one
// line whole: a line longer than the limit yields its first bytes marked
// as cut, and the rest of it is passed over until its line feed. An agent
// that prints hundreds of megabytes without a line feed costs a reader
// the limit, not the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

// The most bytes of one line that a reader keeps, its line end not
// counted. The agents' own protocols (Codex's app server, the Agent Client
// Protocol) allow no longer message, and the window has no use for one.
inline constexpr std::size_t kMaxLineBytes = 2 * 1024 * 1024;

// What a run tells its user about a cut line.
inline constexpr std::string_view kCutLineNotice = "A line of the agent's output over 2 MiB was cut";

struct Line {
  // Without its line feed and one carriage return before it. Lasts until
  // the next call to the splitter or reader that gave it.
  std::string_view text;
  // The line was longer than the limit: `text` is its first bytes, ending
  // on a character boundary, and the rest of it is skipped.
  bool cut = false;
};

// What is kept of a line longer than `limit`, from its first bytes (at
// least limit + 1 of them): the text of the cut Line every reader gives.
Line cut_line(std::string_view first_bytes, std::size_t limit);

// Splits a stream fed in chunks of any size.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = kMaxLineBytes) : limit_(limit) {}

  // Takes bytes from the front of `bytes` up to the end of the next line
  // (or all of them); the line once it ended, or once it grew past the
  // limit.
  std::optional<Line> take(std::string_view& bytes);
  // At the end of the stream: a last line without its line feed.
  std::optional<Line> finish();
  // Calls on_line(Line) for every line the bytes end or cut.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      if (std::optional<Line> line = take(bytes)) on_line(*line);
    }
  }
  // The bytes held of the line being read: never more than the limit and
  // one carriage return.
  std::size_t held() const { return pending_.size(); }

 private:
  std::optional<Line> ended(std::string_view piece);
  void release();

  std::size_t limit_;
  std::string pending_;
  bool skipping_ = false;   // the rest of a cut line comes
  bool handed_out_ = false;  // pending_ backs the last line given
};

// Lines of a descriptor, read 8 KiB at a time; it need not own it.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t limit = kMaxLineBytes)
      : owned_(std::move(fd)), fd_(owned_.get()), splitter_(limit) {}
  explicit LineReader(int fd, std::size_t limit = kMaxLineBytes) : fd_(fd), splitter_(limit) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or none at the end of the stream; a read error fails.
  // Interrupted reads are retried.
  [[nodiscard]] Result<std::optional<Line>> next();
  int fd() const { return fd_; }
  // Closes an owned descriptor.
  void close() { owned_.reset(); }

 private:
  UniqueFd owned_;
  int fd_;
  LineSplitter splitter_;
  char buffer_[8192];
  std::string_view rest_;
  bool ended_ = false;
};

// Calls on_line(Line) for every line until the end of the stream or a
// read error.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  LineReader reader(fd);
  while (true) {
    Result<std::optional<Line>> line = reader.next();
    if (!line || !*line) return;
    on_line(**line);
  }
}

}  // namespace corvandel::util
