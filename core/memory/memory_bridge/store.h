// One memory backend as the bridge's hooks see it: recall text for a query,
// and a note saved under its kind. A store lives for one hook call.
#pragma once

#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::memory_bridge {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // The recalled text for the query; may be empty.
  [[nodiscard]] virtual Result<std::string> search(std::string_view query) = 0;
  // `title` is the note's kind ("session note" or "handoff"); `text` is
  // already stripped of private spans and trimmed.
  [[nodiscard]] virtual Result<void> save(std::string_view title, std::string_view text) = 0;
};

}  // namespace corvandel::memory_bridge
