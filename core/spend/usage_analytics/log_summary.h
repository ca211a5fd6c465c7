// What the import takes from one agent log: its working folder (from the
// first 64 lines) and, read in full, its model, latest time and token
// totals. Internal to the import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvandel::usage_analytics::import {

enum class Provider { Claude, Codex };

struct LogSummary {
  std::optional<std::string> cwd;  // none: the log is not discovered
  std::optional<std::string> model;
  std::optional<std::int64_t> latest;  // the newest timestamp taken, Unix seconds
  std::int64_t modified_secs = 0;      // the file's, 0 before 1970
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
};

enum class ReadScope {
  Discovery,  // the working folder only
  Whole,      // the working folder and the usage
};

struct ReadLog {
  LogSummary summary;
  bool read_failed = false;  // stopped by a read error, so worth reading again
};

// One pass over the lines of the open file (modified_secs is left 0).
ReadLog read_log(Provider provider, int fd, ReadScope scope);

}  // namespace corvandel::usage_analytics::import
