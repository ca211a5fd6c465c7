// Internal: the search with its time limit given, so that tests on a busy
// machine are not cut short by the clock.
#pragma once

#include <chrono>

#include "core/workspace/workspace_search/workspace_search.h"

namespace corvandel::workspace_search::internal {

[[nodiscard]] Result<SearchResults> search_within(const fs::path& root, std::string_view query, bool content,
                                                  bool case_sensitive, const IsCancelled& is_cancelled,
                                                  std::chrono::steady_clock::duration time_limit);

}  // namespace corvandel::workspace_search::internal
