// The Agent Client Protocol's line framing: one compact JSON-RPC message a
// line on the agent's standard input and output. Shared by the desktop's
// ACP chat runs and conversation turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/lines.h"

namespace corvandel::acp {

// The most bytes of one message's JSON text, its line end not counted.
inline constexpr std::size_t kMaxMessage = 2 * 1024 * 1024;

// The reader over the agent's standard output; both clients make it with
// kMaxMessage as its limit.
using Reader = util::LineReader;

// One line read from the agent.
struct Frame {
  enum class Kind { Message, TextLine, Cut, End };
  Kind kind = Kind::End;
  nlohmann::json message;  // Message: a JSON object or array
  std::string text;        // TextLine: the line without its line end
};

// Reads lines until one that is not empty. A line that is not JSON, or is a
// JSON scalar, is a text line; a line longer than the reader's limit is
// Cut, its message lost and the stream read on; the end of the stream
// before any byte of a line is End. Fails with the read error or "ACP
// output is not UTF-8"; after a failure the stream is given up.
[[nodiscard]] Result<Frame> read_frame(Reader& reader);

// The value's compact JSON text and a line feed; "ACP message exceeds
// 2 MiB" when the text is longer than kMaxMessage.
[[nodiscard]] Result<std::string> encode(const nlohmann::json& value);

// Encodes the value and writes the whole line in one write. An agent that
// has gone gives the write error, never SIGPIPE. Writers of one pipe share
// a lock around this call so that lines never interleave.
[[nodiscard]] Result<void> write_message(int agent_stdin, const nlohmann::json& value);

// As write_message on a non-blocking descriptor, for a writer that must not
// hang on an agent that stops reading: while the pipe is full it waits up
// to `slice` at a time and asks `go_on` between waits. False when `go_on`
// said no before the whole line was written.
[[nodiscard]] Result<bool> write_message_while(int agent_stdin, const nlohmann::json& value,
                                               std::chrono::milliseconds slice, const std::function<bool()>& go_on);

}  // namespace corvandel::acp
