// What the import takes from one agent log: its working folder (from the
// first 64 lines) and, read in full, its model, latest time and token
// totals (Codex) or messages (Claude). Internal to the import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/spend/usage_analytics/log_lines.h"

namespace corvandel::usage_analytics::import {

enum class Provider { Claude, Codex };

struct TokenCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;

  bool operator==(const TokenCounts&) const = default;
};

// One Claude message with the counts of its last line in the log.
struct ClaudeMessage {
  // The message id and the request id, NUL between; empty when that line
  // names no request id, as such a message cannot be told again in
  // another log.
  std::string key;
  std::size_t hash = 0;  // of the key
  TokenCounts counts;
};

struct LogSummary {
  std::optional<std::string> cwd;  // none: the log is not discovered
  std::optional<std::string> model;
  std::optional<std::int64_t> latest;  // the newest timestamp taken, Unix seconds
  std::int64_t modified_secs = 0;      // the file's, 0 before 1970
  // Codex's totals. Claude's come from its messages, counted across logs.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::vector<ClaudeMessage> messages;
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
ReadLog read_log(Provider provider, int fd, ReadScope scope, LineBuffer& buffer);

// Counts each Claude message once across the logs of a source: in the
// first log that holds it, of the logs offered in turn. A resumed session's
// log begins with a copy of the earlier session's messages; those stay
// counted in the earlier log. Messages without a request id are counted
// wherever they are.
class MessageLedger {
 public:
  // The totals of the log's messages that no log offered before held;
  // none when not one of them has a count above zero.
  std::optional<TokenCounts> count(const LogSummary& log);

 private:
  // True when the key was not recorded yet; it is now.
  bool record(const ClaudeMessage& message);
  void grow();

  // Open addressing over the messages' own keys; the summaries must
  // outlive the ledger.
  std::vector<const ClaudeMessage*> slots_;
  size_t used_ = 0;
};

}  // namespace corvandel::usage_analytics::import
