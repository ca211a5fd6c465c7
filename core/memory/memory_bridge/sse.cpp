/*
 * Cuts a byte stream into lines and the lines into events, however the bytes are split between
 * calls. take collects a line in pending_, take_line adds its data to data_, and a blank line
 * hands data_ to the callback. After an accepted event or a line that is not UTF-8, further bytes
 * are ignored.
 */
#include "core/memory/memory_bridge/sse.h"

#include "core/base/util/text.h"

namespace corvandel::memory_bridge {

bool SseReader::take(std::string_view bytes) {
  if (done()) return false;
  // read_ never passes the cap, so this cannot wrap. A chunk that exactly fills the room already
  // counts as capped: with 10 bytes left, 10 bytes end the reading.
  std::size_t room = http::kBodyCap - read_;
  bool capped = bytes.size() >= room;
  bytes = bytes.substr(0, room);
  read_ += bytes.size();
  while (!bytes.empty() && !done()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    pending_.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    std::string line = std::move(pending_);
    pending_.clear();
    take_line(line);
  }
  if (capped) finish();
  return !done() && !capped;
}

void SseReader::finish() {
  if (done() || pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  take_line(line);
}

bool SseReader::take_line(std::string_view line) {
  // Tested on a whole line, so a character split between two chunks is not mistaken for bad UTF-8.
  if (!util::is_valid_utf8(line)) {
    invalid_ = true;
    return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    data_.append(line);
    data_.push_back('\n');
  } else if (line.empty()) {
    std::string data = std::move(data_);
    data_.clear();
    // A blank line with no data before it calls the callback too, with an empty string.
    found_ = on_event_(data);
  }
  return !done();
}

}  // namespace corvandel::memory_bridge
