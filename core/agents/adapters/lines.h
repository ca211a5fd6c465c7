// Reading transcripts line by line: whole files without holding them in
// memory, and the head of a file without reading further than needed.
#pragma once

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

// Calls `line` for every line of the file ("\n" separated, one trailing
// "\r" removed, invalid UTF-8 replaced), the last one also without a line
// feed after it. Fails when the file cannot be opened or read.
[[nodiscard]] Result<void> for_each_line(const std::filesystem::path& file,
                                         const std::function<void(std::string_view line)>& line);

// Hands every line of an open file to `line` as stored: "\n" separated,
// the line feed left out and nothing else removed or decoded; the last
// line also without a line feed after it. Stops at the first error of a
// read or of `line`.
[[nodiscard]] Result<void> for_each_stored_line(int fd, const std::function<Result<void>(std::string_view line)>& line);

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
