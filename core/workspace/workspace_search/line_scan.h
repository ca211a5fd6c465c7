// Internal: the matching lines of one document.
#pragma once

#include <string_view>
#include <vector>

#include "core/workspace/workspace_search/workspace_search.h"

namespace corvandel::workspace_search::internal {

struct Needle {
  std::string text;  // the query, lowered unless case-sensitive
  bool case_sensitive = false;
};

// Appends the document's matching lines (the first occurrence in each) to
// `matches` until it holds kMatchLimit. Returns true when a line was left
// unread for that reason.
[[nodiscard]] Result<bool> scan_lines(std::string_view path, std::string_view content, const Needle& needle,
                                      const IsCancelled& is_cancelled, std::vector<SearchMatch>& matches);

}  // namespace corvandel::workspace_search::internal
