// Internal to memory_bridge: a reader of a server-sent-event stream that
// hands each completed event's data to a callback as the bytes arrive, so
// the caller can stop at the message it waits for. At most http::kBodyCap
// bytes of the stream are read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/memory/memory_bridge/http.h"

namespace corvandel::memory_bridge {

class SseReader : public http::BodyReader {
 public:
  // Takes one event's data (its "data:" lines, each with a line feed);
  // answers true when the awaited message has come.
  using OnEvent = std::function<bool(const std::string& data)>;
  explicit SseReader(OnEvent on_event) : on_event_(std::move(on_event)) {}

  bool take(std::string_view bytes) override;
  // The stream ended (or reached the cap): a last line without a line feed
  // still counts as a line.
  void finish();

  bool found() const { return found_; }
  // A line that was not UTF-8.
  bool invalid() const { return invalid_; }

 private:
  bool take_line(std::string_view line);
  bool done() const { return found_ || invalid_; }

  OnEvent on_event_;
  std::string pending_;  // the current line, not yet ended
  std::string data_;     // the current event's data
  std::size_t read_ = 0;
  bool found_ = false;
  bool invalid_ = false;
};

}  // namespace corvandel::memory_bridge
