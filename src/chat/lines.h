// Reading an agent's output stream line by line. Bytes that are not UTF-8
// become U+FFFD and reading goes on: an agent's bad byte never ends its
// chat's output. A line too long to keep is left out and told.
#pragma once

#include <string>
#include <string_view>

#include "core/base/util/lines.h"
#include "core/base/util/text.h"

namespace corvandel::chat {

// Calls on_line(std::string_view) for every line until the end of the
// stream or a read error, and on_cut() for each line over
// util::kMaxLineBytes; a last line without a line feed counts.
template <class OnLine, class OnCut>
void read_lines(int fd, OnLine&& on_line, OnCut&& on_cut) {
  util::read_lines(fd, [&](const util::Line& line) {
    if (line.cut) {
      on_cut();
    } else if (util::is_valid_utf8(line.text)) {
      on_line(line.text);
    } else {
      const std::string decoded = util::lossy_utf8(line.text);
      on_line(std::string_view(decoded));
    }
  });
}

}  // namespace corvandel::chat
