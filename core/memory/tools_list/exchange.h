// The probe's MCP exchange over a child's standard input and output
// (internal to tools_list and its tests).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "core/base/util/process.h"
#include "core/memory/tools_list/tools_list.h"

namespace corvandel::memory::tools_list::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kLineLimit = util::kMaxLineBytes;  // bytes of a message, line feed not counted
inline constexpr std::chrono::seconds kProbeTime{5};

nlohmann::json initialize_message();
nlohmann::json initialized_message();
nlohmann::json tools_list_message();

// The child's output, read 8 KiB at a time; a stop request ends a wait.
class LineReader {
 public:
  explicit LineReader(util::UniqueFd fd) : fd_(std::move(fd)), splitter_(kLineLimit) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // One line without its line feed, or a sentence: a line over the limit
  // or cut off by the end of output, a read error, or a stop.
  tl::expected<std::string, std::string> next(const std::stop_token& stop);

 private:
  util::UniqueFd fd_;
  util::LineSplitter splitter_;
  char chunk_[8192];
  std::string_view rest_;
};

// One compact JSON line; a write waits for room unless stopped.
tl::expected<void, std::string> write_frame(int input, const nlohmann::json& message, const std::stop_token& stop);

// Reads until the reply with `wanted` arrives, refusing the server's own
// requests on the way; the deadline is tested before each line.
tl::expected<nlohmann::json, std::string> wait_for(LineReader& reader, int input, Clock::time_point deadline,
                                                   std::int64_t wanted, const std::stop_token& stop);

// The names of a tools/list reply: at most 200 entries looked at, names of
// 1 to 120 bytes without a line feed kept.
Listed tool_names(const nlohmann::json& reply);

// The whole exchange: initialize, initialized, tools/list.
Listed exchange(util::UniqueFd input, util::UniqueFd output, Clock::time_point deadline, const std::stop_token& stop);

// Starts the prepared command (its own group, piped input and output) and
// runs the exchange on a thread of its own until `deadline`; the child and
// its group are killed, and the thread joined, before this returns.
Listed list_tools_from_command(const util::Command& command, Clock::time_point deadline);

}  // namespace corvandel::memory::tools_list::detail
