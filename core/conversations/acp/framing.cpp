/*
 * Carries JSON messages as single lines in both directions. Reading skips blank lines and sorts
 * the others into messages, plain text and cut lines, while invalid UTF-8 is a failure. Writing
 * encodes the value compactly, checks its size and adds the newline. It then either writes
 * straight through or, for a descriptor that does not block, in slices between which the caller
 * can give up.
 */
#include "core/conversations/acp/framing.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <string_view>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"

namespace corvandel::acp {

namespace {

constexpr std::string_view kTooLong = "ACP message exceeds 2 MiB";

// Byte offset of the first sequence that is not UTF-8.
std::size_t first_invalid_byte(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    // A replacement character really present in the text also decodes to 0xFFFD, so its three
    // bytes are compared to tell it from a decoding failure.
    if (util::next_code_point(bytes, i) == 0xFFFD && bytes.substr(start, 3) != kReplacement) return start;
  }
  return bytes.size();
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

Frame parsed_line(std::string_view text) {
  auto value = util::parse_strict(text);
  // Valid JSON that is only a number, string, boolean or null is treated as text, since a message
  // must be an object or array.
  if (value && (value->is_object() || value->is_array())) {
    return Frame{Frame::Kind::Message, std::move(*value), {}};
  }
  return Frame{Frame::Kind::TextLine, nullptr, std::string(text)};
}


}  // namespace

Result<Frame> read_frame(Reader& reader) {
  while (true) {
    const std::optional<util::Line> line = TRY(reader.next());
    if (!line) return Frame{};
    if (line->cut) return Frame{Frame::Kind::Cut, nullptr, {}};
    if (!util::is_valid_utf8(line->text)) {
      return fail(Error::msg("invalid UTF-8 sequence at byte " + std::to_string(first_invalid_byte(line->text)))
                      .context("ACP output is not UTF-8"));
    }
    const std::string_view text = without_line_end(line->text);
    if (text.empty()) continue;
    return parsed_line(text);
  }
}

Result<std::string> encode(const nlohmann::json& value) {
  std::string line = util::to_compact(value);
  // Measured before the newline is added, so a line of exactly kMaxMessage bytes plus its newline
  // is still accepted.
  if (line.size() > kMaxMessage) return fail(std::string(kTooLong));
  line.push_back('\n');
  return line;
}

Result<void> write_message(int agent_stdin, const nlohmann::json& value) {
  const std::string line = TRY(encode(value));
  util::PipeSignalHeld held;
  return util::write_all(agent_stdin, line.data(), line.size());
}

Result<bool> write_message_while(int agent_stdin, const nlohmann::json& value, std::chrono::milliseconds slice,
                                 const std::function<bool()>& go_on) {
  const std::string line = TRY(encode(value));
  std::string_view rest = line;
  util::PipeSignalHeld held;
  while (!rest.empty()) {
    const ssize_t n = ::write(agent_stdin, rest.data(), rest.size());
    if (n >= 0) {
      // A write may take only part of the line; the rest stays for the next round.
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::last_os());
    pollfd room{agent_stdin, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) return fail(Error::last_os());
    // Asked only after the pipe was full and the wait ended, by room, timeout or a signal, so a
    // message that fits at once is written without asking.
    if (!go_on()) return false;
  }
  return true;
}

}  // namespace corvandel::acp
