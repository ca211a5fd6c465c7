/*
 * Decides whether a message merely tells the agent to go on, by comparing its trimmed, lower-cased
 * text with a fixed list.
 */
#include <array>
#include <string>

#include "core/agents/handoff/handoff.h"
#include "core/base/util/text.h"

namespace corvandel::handoff {

bool continuation_only(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kGoAheads = {
      "ok", "yes", "okay", "go on", "do it", "proceed", "continue", "carry on", "keep going"};
  std::string_view trimmed = util::trim_unicode(text);
  // "Carry on !" becomes "carry on" and matches, while "ok, do it" equals no entry as a whole.
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '!' || trimmed.back() == '.')) {
    trimmed.remove_suffix(1);
  }
  std::string lowered = util::ascii_lower(trimmed);
  for (std::string_view go_ahead : kGoAheads) {
    if (lowered == go_ahead) return true;
  }
  return false;
}

}  // namespace corvandel::handoff
