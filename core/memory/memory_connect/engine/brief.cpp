/*
 * Shortens text for messages, trimming it first and marking a cut with an ellipsis.
 */
#include "core/memory/memory_connect/engine/brief.h"

#include "core/base/util/text.h"

namespace corvandel::memory_connect::engine {

std::string brief(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  std::string cut = util::first_chars(trimmed, kBriefChars);
  // Both sizes are in bytes, so a smaller one means characters were dropped.
  if (cut.size() < trimmed.size()) cut += "…";
  return cut;
}

}  // namespace corvandel::memory_connect::engine
