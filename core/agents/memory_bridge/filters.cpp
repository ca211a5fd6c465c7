/*
 * Removes private spans from text in one forward scan and recognises one agent id. The scan keeps
 * a nesting depth and copies text only while that depth is zero.
 */
#include <limits>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/util/text.h"

namespace corvandel::memory_bridge {

namespace {

// Must stay lower case, as it is compared with lowered text.
constexpr std::string_view kTagName = "private";

// Needs at <= text.size(), or the unsigned subtraction wraps.
bool names_private(std::string_view text, size_t at) {
  if (text.size() - at < kTagName.size()) return false;
  return util::ascii_lower(text.substr(at, kTagName.size())) == kTagName;
}

}  // namespace

bool is_freebuff(std::string_view agent) { return util::equals_ignoring_ascii_case(util::trim(agent), "freebuff"); }

// "a<private>b<private>c</private>d</private>e" takes depth through 1, 2, 1, 0 and gives "ae" with
// one span.
Stripped strip_private(std::string_view text) {
  Stripped out;
  unsigned depth = 0;
  size_t copied_to = 0;
  size_t search_from = 0;
  while (true) {
    size_t lt = text.find('<', search_from);
    if (lt == std::string_view::npos) break;
    bool closing = lt + 1 < text.size() && text[lt + 1] == '/';
    size_t name_at = lt + (closing ? 2 : 1);
    if (!names_private(text, name_at)) {
      search_from = lt + 1;
      continue;
    }
    if (depth == 0) out.text.append(text.substr(copied_to, lt - copied_to));
    size_t after_name = name_at + kTagName.size();
    size_t gt = text.find('>', after_name);
    // With no further '<', next_lt is npos, the largest size_t, so the comparison is false.
    size_t next_lt = text.find('<', after_name);
    // A tag that never ends, or runs into another one, ends the reading.
    if (gt == std::string_view::npos || next_lt < gt) return out;
    if (closing) {
      bool bare = util::trim_unicode(text.substr(after_name, gt - after_name)).empty();
      // A stray closing tag at depth zero is dropped, but the text around it stays.
      if (bare && depth > 0) --depth;
    } else {
      if (depth == 0 && out.spans < std::numeric_limits<std::uint32_t>::max()) ++out.spans;
      ++depth;
    }
    copied_to = search_from = gt + 1;
  }
  if (depth == 0) out.text.append(text.substr(copied_to));
  return out;
}

}  // namespace corvandel::memory_bridge
