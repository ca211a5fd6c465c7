// Filling the usage analytics store from the session logs that Claude Code
// and Codex keep on their own: one event per log file, with the session's
// project, model, latest activity and token totals. A Claude request found
// in several logs (a resumed session's log begins with a copy of the
// earlier session's messages) counts once, in the first of them by path.
// The agents' files are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/spend/usage_analytics/usage_analytics.h"

namespace corvandel::usage_analytics::import {

// What earlier rescans found, so that a later one reads only the logs that
// changed in between and writes only the rows that differ: each log's
// summary by path and file identity (device, inode, size, modification and
// change times), and the store's rows for as long as the store's version
// says nobody has written since. A rescan answers and writes the same with
// or without one.
class LogCache {
 public:
  LogCache();
  ~LogCache();
  LogCache(LogCache&&) noexcept;
  LogCache& operator=(LogCache&&) noexcept;

  struct Entries;

 private:
  friend Entries& entries_of(LogCache& cache);
  std::unique_ptr<Entries> entries_;
};

// Imports every log of the detected agents, Claude's first; the number of
// sessions that had no row before. Never fails: a problem with an agent or
// a file skips it. Logs whose working folder is one of the excluded
// projects (compared as canonical paths) are skipped.
std::uint64_t rescan(UsageStore& store, const std::vector<std::string>& excluded_projects);
std::uint64_t rescan(UsageStore& store, const std::vector<std::string>& excluded_projects, LogCache& cache);

// Deletes every row the import wrote (sources beginning "native:").
[[nodiscard]] Result<std::uint64_t> delete_imported(UsageStore& store);

}  // namespace corvandel::usage_analytics::import
