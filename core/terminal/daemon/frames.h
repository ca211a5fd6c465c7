// The daemon socket's frames: one compact JSON object per line, at most
// MAX_FRAME bytes with its line feed; and DaemonError, the error kinds
// every party of the daemon protocol produces and recognises.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::daemon {

// The daemon's own failures. Carried inside Error as a typed cause, so a
// caller finds it with `error.find<DaemonError>()`.
struct DaemonError {
  enum class Kind {
    NotRunning,
    AlreadyRunning,
    Unauthorized,
    VersionMismatch,
    UnknownSession,
    FrameTooLarge,
    Remote,
  };

  Kind kind = Kind::NotRunning;
  std::uint32_t server = 0;  // VersionMismatch: the daemon's protocol version
  std::string text;          // UnknownSession: the session id; Remote: the message

  static DaemonError not_running() { return {Kind::NotRunning, 0, {}}; }
  static DaemonError already_running() { return {Kind::AlreadyRunning, 0, {}}; }
  static DaemonError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
  static DaemonError version_mismatch(std::uint32_t server) { return {Kind::VersionMismatch, server, {}}; }
  static DaemonError unknown_session(std::string id) { return {Kind::UnknownSession, 0, std::move(id)}; }
  static DaemonError frame_too_large() { return {Kind::FrameTooLarge, 0, {}}; }
  static DaemonError remote(std::string message) { return {Kind::Remote, 0, std::move(message)}; }

  // The display text, e.g. "corvandel daemon is not running".
  std::string message() const;
  // The short token of worker-failure lines, e.g. "daemon-not-running".
  std::string_view category() const;
  // As an Error whose message is message() and whose cause is this value.
  Error to_error() const;

  bool operator==(const DaemonError&) const = default;
};

namespace protocol {

// The most bytes of one frame, its line feed included.
inline constexpr std::size_t MAX_FRAME = 1048576;
inline constexpr std::uint32_t PROTOCOL_VERSION = 2;

// The most descriptors one frame may carry; a frame with more ends the
// connection.
inline constexpr std::size_t MAX_FRAME_DESCRIPTORS = 4;

// A buffered reader over one connected stream. It owns the descriptor
// (the server and the client read on a duplicate of the socket). On a
// Unix socket it also receives the descriptors a peer passes along
// (SCM_RIGHTS), close-on-exec; on anything else it reads plain bytes.
class FrameReader {
 public:
  explicit FrameReader(util::UniqueFd fd, std::size_t buffer_size = 8192);
  FrameReader(FrameReader&&) = default;
  FrameReader& operator=(FrameReader&&) = default;

  int fd() const { return fd_.get(); }
  // The bytes up to and including the next line feed, but never more than
  // `limit`; fewer without a line feed when the stream ends first, and
  // none at the end of the stream. Interrupted reads are retried. More
  // than MAX_FRAME_DESCRIPTORS descriptors in one read is an error.
  [[nodiscard]] Result<std::string> read_until_newline(std::size_t limit);
  // The descriptors received so far and not yet taken, in order. A peer
  // passes descriptors with a frame it sends alone and waits for its
  // reply, so those taken right after that frame was read are its own;
  // whoever reads a frame takes them, and dropping them closes them.
  std::vector<util::UniqueFd> take_descriptors();
  // From now on a read that would wait past this time fails as TimedOut
  // ("no complete frame in time"), however the bytes trickle in; none
  // waits as long as it takes.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 private:
  [[nodiscard]] Result<void> await_bytes() const;
  [[nodiscard]] Result<std::size_t> fill();
  [[nodiscard]] Result<std::size_t> receive_from_socket();

  util::UniqueFd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool socket_ = true;
  std::vector<util::UniqueFd> descriptors_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One frame's bytes: the line with its line feed, or none at the end of
// the stream. A line cut off by the end of the stream is "unexpected end
// of file"; MAX_FRAME bytes without a line feed are FrameTooLarge.
[[nodiscard]] Result<std::optional<std::string>> read_frame_bytes(FrameReader& reader);

// Writes the whole frame of a JSON text, retrying partial writes.
[[nodiscard]] Result<void> write_frame_text(int fd, std::string json_text);

// Raw bytes inside messages (output, keystrokes) travel as standard base64
// with padding, decoded strictly.
std::string encode_data(std::string_view bytes);
[[nodiscard]] Result<std::string> decode_data(std::string_view text);

// What a message type offers to travel in frames: `decode` reads one
// frame's bytes, `encode` gives its compact JSON text.
template <class M>
concept FrameMessage = requires(const M& message, std::string_view bytes) {
  { M::decode(bytes) } -> std::same_as<Result<M>>;
  { message.encode() } -> std::same_as<Result<std::string>>;
};

// One message, or none when the peer closed the stream between frames.
template <FrameMessage M>
[[nodiscard]] Result<std::optional<M>> read_frame(FrameReader& reader) {
  auto bytes = TRY(read_frame_bytes(reader));
  if (!bytes) return std::optional<M>();
  return std::optional<M>(TRY(M::decode(*bytes)));
}

template <FrameMessage M>
[[nodiscard]] Result<void> write_frame(int fd, const M& message) {
  return write_frame_text(fd, TRY(message.encode()));
}

}  // namespace protocol
}  // namespace corvandel::daemon
