// The desktop's HTTP/1.1 exchange with the local engine on 127.0.0.1: a
// fresh connection per request (whose listening end must belong to this
// user), one write of the whole request, the whole reply read until the
// engine closes, then split and parsed. Needs the full nlohmann header, so
// only the engine's own files include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::engine::wire {

inline constexpr std::chrono::milliseconds kConnectTimeout{500};
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr const char* kUnreachable = "Could not reach Corvandel on this computer.";

// An engine of this user that took the request but answers neither it nor
// its health check: "Corvandel's engine on port <port> does not answer (it
// may be stopped). End it, then try again."
std::string not_answering(std::uint16_t port);

// How long a reply is waited for. Every single read or write may wait
// `limit`. When `still_answering` is set it is asked after each
// `check_every` of silence, and a false ends the wait at once: a busy
// engine, whose request may rightly take its time, still answers it; a
// stopped one does not.
struct Wait {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds check_every = limit;
  std::function<bool()> still_answering;
};

// The cause of a wait that still_answering ended.
struct NotAnswering {};

// One TCP connection to the engine; closed when dropped.
class Stream {
 public:
  explicit Stream(util::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
};

enum class ConnectFailure {
  Closed,   // nothing accepted the connection within the time-out
  Foreign,  // something did, but it is not this user's: nothing was sent
};

// Connects to 127.0.0.1 on the port within kConnectTimeout, then checks
// that the socket at the far end belongs to this process's user, so the
// engine's token never reaches another user's program on the port. The
// one way the desktop connects to the engine.
tl::expected<Stream, ConnectFailure> connect(std::uint16_t port);

// "<method> <path> HTTP/1.1", Host, Accept, Connection: close, the optional
// Authorization and Content-Type lines, Content-Length (0 without a body),
// an empty line, then the body as compact JSON. Lines end with CR LF.
std::string request_bytes(std::string_view method, std::string_view path, std::uint16_t port,
                          const std::optional<std::string>& token, const std::optional<nlohmann::json>& body);

// Writes the request and reads until the engine closes, at most
// kMaxReplyBytes, waiting as `wait` says. The stream is closed afterwards;
// any I/O error, a time-out included, fails, and an engine found not
// answering fails with the cause NotAnswering.
[[nodiscard]] Result<std::string> converse(Stream stream, std::string_view request, const Wait& wait);

// kUnreachable, or not_answering(port) for a failure of that cause.
std::string failure_text(const Error& error, std::uint16_t port);

struct SplitReply {
  std::uint16_t status = 0;
  // In reply order; names in ASCII lower case, names and values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // Into the reply given to split_reply: after the blank line, cut to the
  // first content-length when that is smaller. No transfer coding.
  std::string_view body;

  // The value of the first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// None when the reply is malformed: no CR LF CR LF, a head that is not
// UTF-8, or a status line that is not "HTTP/1.<x> <u16> …".
std::optional<SplitReply> split_reply(std::string_view reply);

struct Reply {
  std::uint16_t status = 0;
  // null when the body is empty or not one JSON document.
  nlohmann::json body;
};

std::optional<Reply> parse_reply(std::string_view reply);

// Connect, exchange, parse. Any failure on the way is kUnreachable, or
// not_answering(port) for an engine found not answering; a reply of any
// status (4xx, 5xx included) is a result.
tl::expected<Reply, std::string> call(std::uint16_t port, std::string_view method, std::string_view path,
                                      const std::optional<std::string>& token,
                                      const std::optional<nlohmann::json>& body, const Wait& wait);

}  // namespace corvandel::engine::wire
