// The limit detector as plainly defined: every chunk strips and searches
// the whole pending text again. The detector itself works incrementally and
// must report exactly what this one does while a line stays within the
// pending cap (8 KiB); its tests and the limits fuzz target compare them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agents/limits/limits.h"

namespace corvandel::limits {

class PlainDetector {
 public:
  explicit PlainDetector(model::AgentName agent) : agent_(agent) {}

  std::optional<LimitEvent> feed_at(std::string_view chunk, std::uint64_t now);

 private:
  void examine_line(std::string_view line, std::uint64_t now, std::optional<LimitEvent>& best);
  void examine_unterminated(std::uint64_t now, std::optional<LimitEvent>& best);
  std::optional<LimitEvent> report(const Signature& row, std::string_view text, std::uint64_t now);

  model::AgentName agent_;
  std::string pending_;
  std::string partial_;
  std::map<LimitKind, std::pair<std::uint64_t, Confidence>> reported_;
  bool in_fence_ = false;
};

}  // namespace corvandel::limits
