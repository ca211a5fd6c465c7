/*
 * Carries newline-ended frames over a descriptor and words the daemon's errors. On the way in,
 * fill() loads the buffer, read_until_newline() cuts a line from it, and read_frame_bytes()
 * decides whether that line is a frame, the end of the stream or an error. On the way out,
 * frame_of() applies the same size limit before a byte is written. Between calls the reader keeps
 * the unread bytes from begin_ to end_, and the descriptors received until take_descriptors()
 * hands them over.
 */
#include "core/terminal/daemon/frames.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/util/base64.h"
#include "core/base/util/json.h"
#include "core/terminal/daemon/frame_text.h"

namespace corvandel::daemon {

// `text` holds the session id for UnknownSession and the whole message for Remote; `server`
// matters only for VersionMismatch.
std::string DaemonError::message() const {
  switch (kind) {
    case Kind::NotRunning: return "corvandel daemon is not running";
    case Kind::AlreadyRunning: return "corvandel daemon is already running";
    case Kind::Unauthorized: return "daemon rejected the auth token";
    case Kind::VersionMismatch:
      return "daemon speaks protocol v" + std::to_string(server) + ", this build speaks v" +
             std::to_string(protocol::PROTOCOL_VERSION) + "; restart the daemon";
    case Kind::UnknownSession: return "no daemon session " + text;
    case Kind::FrameTooLarge: return "daemon frame exceeds " + std::to_string(protocol::MAX_FRAME) + " bytes";
    case Kind::Remote: return text;
  }
  return text;
}

// Unlike message(), these strings carry no session id or version, so they stay the same for each
// kind.
std::string_view DaemonError::category() const {
  switch (kind) {
    case Kind::NotRunning: return "daemon-not-running";
    case Kind::AlreadyRunning: return "daemon-already-running";
    case Kind::Unauthorized: return "daemon-unauthorized";
    case Kind::VersionMismatch: return "daemon-version-mismatch";
    case Kind::UnknownSession: return "daemon-unknown-session";
    case Kind::FrameTooLarge: return "daemon-frame-too-large";
    case Kind::Remote: return "daemon-remote-error";
  }
  return "daemon-remote-error";
}

Error DaemonError::to_error() const { return Error::with_cause(*this, message()); }

namespace protocol {

// At least one byte of buffer is kept: a read into an empty one returns 0, which would pass for
// the end of the stream.
FrameReader::FrameReader(util::UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

// Without a deadline this returns at once and the read itself blocks. The deadline is a point in
// time, so bytes arriving slowly do not extend it.
Result<void> FrameReader::await_bytes() const {
  if (!deadline_) return {};
  while (true) {
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait; rounding down would make it 0
    // and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error::io(IoKind::TimedOut, "no complete frame in time"));
    pollfd wanted{fd_.get(), POLLIN, 0};
    // poll takes an int, so a longer wait is capped and the loop goes round again with the time
    // that is left.
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(Error::last_os());
  }
}

// Overwrites the buffer from its start, so it may be called only when begin_ has reached end_. A
// result of 0 is the end of the stream.
Result<std::size_t> FrameReader::fill() {
  TRY(await_bytes());
  while (true) {
    if (socket_) {
      auto received = receive_from_socket();
      // Only ENOTSOCK falls through to the plain read; any other failure is returned by the TRY
      // below.
      if (received || errno != ENOTSOCK) {
        std::size_t n = TRY(std::move(received));
        begin_ = 0;
        end_ = n;
        return end_;
      }
      socket_ = false;  // a pipe or a file: plain reads from now on
    }
    ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    if (errno != EINTR) return fail(Error::last_os());
  }
}

// One recvmsg, keeping the descriptors that came along. errno stays set
// when it fails, so that the caller can tell a stream that is no socket.
Result<std::size_t> FrameReader::receive_from_socket() {
  iovec bytes{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_DESCRIPTORS)];
  while (true) {
    // recvmsg writes the control length and flags back into this struct, so each try starts with a
    // fresh one.
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The flag marks received descriptors close-on-exec as they arrive, leaving no moment in which
    // a program started by another thread could inherit them.
    ssize_t n = ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header too: with 4-byte ints, 12 bytes beyond CMSG_LEN(0) are 3
      // descriptors.
      std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        descriptors_.emplace_back(fd);
      }
    }
    // The kernel closed what did not fit; the frame they came with is
    // refused along with those that did.
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      descriptors_.clear();
      // Set after the clear, since closing descriptors may change errno. A leftover ENOTSOCK would
      // make fill() take this for a stream that is no socket.
      errno = EMSGSIZE;
      return fail(Error::io(IoKind::InvalidData, "frame carries too many descriptors"));
    }
    return static_cast<std::size_t>(n);
  }
}

std::vector<util::UniqueFd> FrameReader::take_descriptors() { return std::exchange(descriptors_, {}); }

// The line keeps its newline; without one, the limit was reached or the stream ended. With
// "abc\ndef" buffered and a limit of 8, the first call returns "abc\n" and leaves "def" for the
// next.
Result<std::string> FrameReader::read_until_newline(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (begin_ == end_ && TRY(fill()) == 0) break;
    // Capping the search means a newline beyond the limit is not found: with 10 bytes unread and 4
    // still allowed, only 4 are looked at.
    std::size_t room = std::min(end_ - begin_, limit - line.size());
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', room);
    std::size_t take = newline ? static_cast<const char*>(newline) - start + 1 : room;
    line.append(start, take);
    begin_ += take;
    if (newline) break;
  }
  return line;
}

Result<std::optional<std::string>> read_frame_bytes(FrameReader& reader) {
  std::string line = TRY(reader.read_until_newline(MAX_FRAME));
  if (line.empty()) return std::optional<std::string>();
  // Tested before the size, so a frame of exactly MAX_FRAME bytes, newline included, is accepted.
  // A shorter line without a newline means the stream ended inside a frame.
  if (line.back() == '\n') return std::optional<std::string>(std::move(line));
  if (line.size() < MAX_FRAME) return fail(Error::io(IoKind::UnexpectedEof, "unexpected end of file"));
  return fail(DaemonError::frame_too_large().to_error());
}

Result<std::string> compact_json(const nlohmann::ordered_json& value) { return util::to_compact(value); }

Result<std::string> frame_of(std::string json_text) {
  // Equality is refused to leave room for the line feed: if the limit were 10, a text of 9 would
  // make a frame of 10, the longest the reader accepts.
  if (json_text.size() >= MAX_FRAME) return fail(DaemonError::frame_too_large().to_error());
  json_text.push_back('\n');
  return json_text;
}

Result<void> write_frame_text(int fd, std::string json_text) {
  std::string frame = TRY(frame_of(std::move(json_text)));
  return util::write_all(fd, frame.data(), frame.size());
}

// Output bytes need not be UTF-8, which JSON strings must be; base64 makes them plain ASCII at 4
// characters for every 3 bytes, so 300 bytes take 400.
std::string encode_data(std::string_view bytes) { return util::base64_encode(bytes); }

Result<std::string> decode_data(std::string_view text) {
  auto bytes = TRY(util::base64_decode(text));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace protocol
}  // namespace corvandel::daemon
