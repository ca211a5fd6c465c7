#include "src/engine_wire/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "src/engine_wire/owner.h"

namespace corvandel::engine::wire {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Splits the length because the microsecond field must stay below one million: 1500 ms becomes 1 s
// and 500000 µs.
timeval as_timeval(std::chrono::milliseconds length) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  return timeval{static_cast<time_t>(seconds.count()),
                 static_cast<suseconds_t>(std::chrono::microseconds(length - seconds).count())};
}

// A length of zero would switch the socket's time-out off, not make it expire at once.
bool set_timeout(int fd, int option, std::chrono::milliseconds length) {
  timeval limit = as_timeval(length);
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof(limit)) == 0;
}

// After a signal cut connect short, the handshake goes on without it.
bool finish_interrupted_connect(int fd, Clock::time_point deadline) {
  pollfd writable{fd, POLLOUT, 0};
  for (;;) {
    // The time left is worked out anew each round, so repeated signals cannot stretch the
    // deadline. Rounding up keeps a last 0.4 ms as a wait of 1 ms; rounding down would give up
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return false;
  }
  // A failed handshake makes the socket writable too; only SO_ERROR tells it from a finished one.
  int error = 0;
  socklen_t size = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A blocking connect bounded by the send time-out, which Linux applies to
// connect: fewer calls than a non-blocking connect and a poll.
bool connect_loopback(int fd, std::uint16_t port) {
  // Taken before connect, so that an interrupted attempt and its continuation share one
  // kConnectTimeout.
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  if (!set_timeout(fd, SO_SNDTIMEO, kConnectTimeout)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
  return errno == EINTR && finish_interrupted_connect(fd, deadline);
}

// The first write goes without waiting: a fresh connection's buffer takes
// a request of usual size whole, so the send time-out, still the
// connect's, is set for the call's length only when a write must wait.
Result<void> send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // ends the process by default; with it, send fails with EPIPE.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags);
    if (sent < 0 && errno == EINTR) continue;
    // The flag test lets this branch run once. After it the writes block, so a second EAGAIN means
    // that the time-out has passed and falls through to the failure below.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0) {
      if (!set_timeout(fd, SO_SNDTIMEO, timeout)) return fail(Error::os(errno));
      flags = MSG_NOSIGNAL;
      continue;
    }
    // A time-out shows as EAGAIN and fails like any other error.
    if (sent <= 0) return fail(Error::os(sent < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Each read waits `check_every` at a time (the socket's receive time-out)
// until `limit` of silence has passed or still_answering says no.
Result<std::string> receive_until_closed(int fd, const Wait& wait) {
  std::string reply;
  char buffer[64 * 1024];
  std::chrono::milliseconds silent{0};
  while (reply.size() < kMaxReplyBytes) {
    // The smaller bound keeps the reply from growing past kMaxReplyBytes. Reaching that cap ends
    // the loop as a close does, and what was read is returned.
    ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), kMaxReplyBytes - reply.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait.still_answering) {
      // Silence is counted in time-outs, not by the clock. With a limit of 30 s and checks every 2
      // s, still_answering is asked after 2, 4 and so on to 28 s; the fifteenth time-out reaches
      // 30 s and fails without asking.
      silent += wait.check_every;
      if (silent >= wait.limit) return fail(Error::os(EAGAIN));
      if (!wait.still_answering()) return fail(Error::with_cause(NotAnswering{}, "the engine does not answer"));
      continue;
    }
    // Without still_answering a time-out ends here at once, because converse then gave the socket
    // the whole limit as its receive time-out.
    if (got < 0) return fail(Error::os(errno));
    if (got == 0) break;
    // Any bytes start the count afresh, so the limit bounds each gap and not the whole reply.
    silent = std::chrono::milliseconds(0);
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

// Unicode white space, as the status line is cut into words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    // next_code_point moves i past the character, so `at` keeps where it began. Runs of blanks
    // yield no empty words: "HTTP/1.1  200" gives two.
    bool blank = util::is_unicode_whitespace(util::next_code_point(text, i));
    if (blank && start != std::string_view::npos) {
      found.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) found.push_back(text.substr(start));
  return found;
}

std::optional<std::uint16_t> status_code(std::string_view status_line) {
  std::vector<std::string_view> parts = words(status_line);
  // The reason phrase may be missing: "HTTP/1.1 200" has the two words needed, while "HTTP/2 200"
  // fails on the prefix.
  if (parts.size() < 2 || parts[0].size() < 7 || !parts[0].starts_with("HTTP/1.")) return std::nullopt;
  auto code = util::parse_unsigned_decimal(parts[1], std::numeric_limits<std::uint16_t>::max());
  if (!code) return std::nullopt;
  return static_cast<std::uint16_t>(*code);
}

// Cuts at the first colon, so a value may hold more of them. split_reply skips a line without a
// colon and does not reject the reply for it.
std::optional<std::pair<std::string, std::string>> header_pair(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{util::ascii_lower(util::trim_unicode(line.substr(0, colon))),
                   std::string(util::trim_unicode(line.substr(colon + 1)))};
}

}  // namespace

tl::expected<Stream, ConnectFailure> connect(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the connection out of programs this process starts; a copy held there would
  // keep it open after the Stream is dropped.
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !connect_loopback(fd.get(), port)) return tl::unexpected(ConnectFailure::Closed);
  if (!far_end_is_ours(fd.get(), port)) return tl::unexpected(ConnectFailure::Foreign);
  return Stream(std::move(fd));
}

std::string request_bytes(std::string_view method, std::string_view path, std::uint16_t port,
                          const std::optional<std::string>& token, const std::optional<nlohmann::json>& body) {
  // An absent body and a JSON null differ: the first sends length 0 and no Content-Type, the
  // second the four bytes "null" with one.
  std::string payload = body ? util::to_compact(*body) : std::string();
  std::string request;
  request.reserve(160 + path.size() + payload.size() + (token ? token->size() : 0));
  request.append(method).append(" ").append(path).append(" HTTP/1.1").append(kLineEnd);
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append(kLineEnd);
  request.append("Accept: application/json").append(kLineEnd);
  request.append("Connection: close").append(kLineEnd);
  if (token) request.append("Authorization: Bearer ").append(*token).append(kLineEnd);
  if (body) request.append("Content-Type: application/json").append(kLineEnd);
  request.append("Content-Length: ").append(std::to_string(payload.size())).append(kLineEnd);
  request.append(kLineEnd);
  request.append(payload);
  return request;
}

std::string not_answering(std::uint16_t port) {
  return "Corvandel's engine on port " + std::to_string(port) +
         " does not answer (it may be stopped). End it, then try again.";
}

Result<std::string> converse(Stream stream, std::string_view request, const Wait& wait) {
  // With still_answering set, each receive must wake after check_every so that the question can be
  // asked; otherwise one receive may use the whole limit.
  const std::chrono::milliseconds each_read = wait.still_answering ? wait.check_every : wait.limit;
  if (!set_timeout(stream.fd(), SO_RCVTIMEO, each_read)) return fail(Error::os(errno));
  TRY(send_all(stream.fd(), request, wait.limit));
  return receive_until_closed(stream.fd(), wait);
}

std::string failure_text(const Error& error, std::uint16_t port) {
  return error.find<NotAnswering>() != nullptr ? not_answering(port) : std::string(kUnreachable);
}

std::optional<std::string> SplitReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<SplitReply> split_reply(std::string_view reply) {
  std::size_t head_end = reply.find(kHeadEnd);
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = reply.substr(0, head_end);
  if (!util::is_valid_utf8(head)) return std::nullopt;
  std::size_t line_end = head.find(kLineEnd);
  // With no CR LF in the head, line_end is npos: the whole head is the status line and the loop
  // below does not run.
  std::optional<std::uint16_t> status = status_code(head.substr(0, line_end));
  if (!status) return std::nullopt;

  SplitReply split;
  split.status = *status;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + kLineEnd.size();
    // On the last line the search gives npos, and substr cuts the huge count to what is left. In
    // "HTTP/1.1 200 OK\r\nA: b", line_end is 15, start is 17 and the line is "A: b".
    line_end = head.find(kLineEnd, start);
    if (auto pair = header_pair(head.substr(start, line_end - start))) split.headers.push_back(std::move(*pair));
  }
  split.body = reply.substr(head_end + kHeadEnd.size());
  if (std::optional<std::string> length = split.header("content-length")) {
    auto declared = util::parse_unsigned_decimal(*length, std::numeric_limits<std::size_t>::max());
    // Of 10 bytes received, a declared 4 keeps the first 4; a declared 12 leaves all 10, and the
    // reply is still accepted.
    if (declared && *declared < split.body.size()) split.body = split.body.substr(0, *declared);
  }
  return split;
}

std::optional<Reply> parse_reply(std::string_view reply) {
  std::optional<SplitReply> split = split_reply(reply);
  if (!split) return std::nullopt;
  // The body starts as null and stays so when parsing fails, so the status still reaches the
  // caller.
  Reply parsed{split->status, nullptr};
  if (split->body.empty()) return parsed;
  if (auto body = util::parse_strict(split->body)) parsed.body = std::move(*body);
  return parsed;
}

tl::expected<Reply, std::string> call(std::uint16_t port, std::string_view method, std::string_view path,
                                      const std::optional<std::string>& token,
                                      const std::optional<nlohmann::json>& body, const Wait& wait) {
  auto stream = connect(port);
  if (!stream) return tl::unexpected<std::string>(kUnreachable);
  auto reply = converse(std::move(*stream), request_bytes(method, path, port, token, body), wait);
  if (!reply) return tl::unexpected(failure_text(reply.error(), port));
  std::optional<Reply> parsed = parse_reply(*reply);
  if (!parsed) return tl::unexpected<std::string>(kUnreachable);
  return std::move(*parsed);
}

}  // namespace corvandel::engine::wire
