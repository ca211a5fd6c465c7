// Reading transcripts line by line: whole files without holding them in
// memory, and the head of a file without reading further than needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::adapters {

// Text cut into lines at line feeds, one trailing carriage return removed
// from each; a final line feed ends the last line.
template <class Visit>
void for_each_text_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

// The longest line of an agent's transcript that is read whole: records
// carry pasted images and long tool output inline. A longer line comes cut
// to its first bytes (and so parses as no record): a file without line
// feeds costs a reader this much, not the file.
inline constexpr size_t kRecordLineLimit = 16 * 1024 * 1024;

// Calls `line` for every line of the file ("\n" separated, one trailing
// "\r" removed, invalid UTF-8 replaced), the last one also without a line
// feed after it. Fails when the file cannot be opened, is not a regular
// file (a pipe is not waited on, a device not read) or cannot be read.
[[nodiscard]] Result<void> for_each_line(const std::filesystem::path& file,
                                         const std::function<void(std::string_view line)>& line);

// Hands every line of an open file to `line` as stored: "\n" separated,
// the line feed and one carriage return before it left out, nothing
// decoded, a line over kRecordLineLimit cut; the last line also without a
// line feed after it. Stops at the first error of a read or of `line`.
[[nodiscard]] Result<void> for_each_stored_line(int fd, const std::function<Result<void>(std::string_view line)>& line);

// As for_each_stored_line, but a line that is not valid UTF-8 is a read
// error, not replaced text.
[[nodiscard]] Result<void> for_each_strict_line(int fd, const std::function<void(std::string_view line)>& line);

// The lines of a regular file from its last to its first, as
// for_each_stored_line gives them, read from the end a block at a time: a
// reader that wants a long transcript's last records reads those, not the
// whole file. The file is read as it was when the reader was made.
class LastLines {
 public:
  LastLines(int fd, std::uint64_t size, size_t limit = kRecordLineLimit);
  LastLines(const LastLines&) = delete;
  LastLines& operator=(const LastLines&) = delete;

  // The line before the last one given; none before the first line. The
  // text lasts until the next call.
  [[nodiscard]] Result<std::optional<std::string_view>> previous();

 private:
  Result<void> read_before(size_t at_least);
  Result<std::string_view> cut_line_ending_here();
  std::string_view kept(std::string_view line);

  int fd_;
  size_t limit_;
  // The bytes [unread_, unread_ + tail_.size()) read and not yet given:
  // the lines before the last line given.
  std::uint64_t unread_;
  std::string tail_;
  std::string line_;
  bool started_ = false;
  bool done_ = false;
};

// Calls `line` with the lines of the file from its last to its first,
// decoded as for_each_line decodes them, until it returns true. Fails as
// for_each_line does.
[[nodiscard]] Result<void> for_each_line_backward(const std::filesystem::path& file,
                                                  const std::function<bool(std::string_view line)>& line);

// How a line handed out by scan_head_lines ended.
enum class LineEnd { Newline, EndOfFile, Limit };

// Hands the lines within the first `limit` bytes of an open file, decoded
// as for_each_line does, to `on_line` until it returns true; a line cut by
// the limit comes last. Reads only as far as the lines asked for. False
// when a read fails.
bool scan_head_lines(int fd, size_t limit, const std::function<bool(std::string_view line, LineEnd end)>& on_line);

// The first line of an open file, as util::read_first_line reads it: none
// when more than `limit` bytes come without a line feed or reading fails.
std::optional<std::string> first_line(int fd, size_t limit);

}  // namespace corvandel::adapters
