/*
 * Connects to the terminal daemon over its Unix socket, exchanges one frame per request and reply,
 * and starts the daemon when none is running. A connection counts as open only after the hello,
 * which carries the token and protocol version, has been answered with Ok; the other requests come
 * after that. Requests of every kind go out through client::write_request, and a reply of the
 * wrong kind becomes an error in client::unexpected. The start path first tries a plain
 * connection, then spawns the daemon and keeps retrying that same connection until it succeeds or
 * its time is up.
 */
#include "core/terminal/daemon/client.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "core/base/host/host.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/base/util/unix_socket.h"
#include "core/terminal/daemon/client_frames.h"
#include "core/terminal/daemon/frame_text.h"

namespace corvandel::daemon {

namespace {

using namespace std::chrono_literals;

// The limit applies to each blocking read while the hello's reply is awaited, not to the
// connection's later life.
constexpr auto kHelloTimeout = 5s;
// The longest pause between two connection tries during a start; a change in the daemon folder
// cuts it short.
constexpr auto kStartPoll = 50ms;

Error not_running() { return DaemonError::not_running().to_error(); }
Error closed_connection() { return Error::msg("daemon closed the connection"); }

// A daemon that took the connection but let the hello wait out its time:
// stopped (SIGSTOP, say) or hung. Starting another would not help while it
// holds the socket, so the user is told which process to end.
Error silent_daemon(int fd, Error cause) {
  std::optional<pid_t> pid = util::unix_socket::peer_process(fd);
  const std::string process = pid ? " (process " + std::to_string(*pid) + ")" : "";
  return std::move(cause).context("Corvandel's terminal daemon" + process +
                                  " does not answer (it may be stopped). End it, then try again.");
}

// The path must fit sun_path with its terminating null. With Linux's 108-byte field, 107 bytes
// pass and 108 fail with ENAMETOOLONG instead of being cut to another path.
Result<util::UniqueFd> connect_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return fail(Error::os(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_os());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(Error::last_os());
  }
  return fd;
}

// Zero clears the time-out: reads then wait without a limit.
Result<void> set_receive_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) != 0) return fail(Error::last_os());
  return {};
}

Result<util::UniqueFd> duplicate(int fd) {
  util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(Error::last_os());
  return copy;
}

// Recovers the kind of error from the message text, so these strings must match what the daemon
// sends. For example, "daemon speaks protocol v7, ..." leaves "7" after the prefix and the comma
// are cut, which gives a version mismatch carrying 7. A number that does not parse or exceeds 32
// bits falls through to the remote error with the whole message.
Error error_reply(std::string message) {
  if (message == DaemonError::unauthorized().message()) return DaemonError::unauthorized().to_error();
  constexpr std::string_view kVersionPrefix = "daemon speaks protocol v";
  if (message.starts_with(kVersionPrefix)) {
    std::string_view rest = std::string_view(message).substr(kVersionPrefix.size());
    rest = rest.substr(0, rest.find(','));
    if (auto version = util::parse_unsigned_decimal(rest, std::numeric_limits<std::uint32_t>::max())) {
      return DaemonError::version_mismatch(static_cast<std::uint32_t>(*version)).to_error();
    }
  }
  return DaemonError::remote(std::move(message)).to_error();
}

// The daemon log: appended to by every start, private, never through a link.
Result<util::UniqueFd> open_log(const std::filesystem::path& path) {
  auto fd = TRY(util::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(Error::io(IoKind::InvalidInput, "refusing to use a symlink"));
  // The mode given to open applies only when the file is created, and the umask can narrow it;
  // this sets it on a log that already existed too.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last_os());
  return fd;
}

// The command receives bare descriptor numbers, so both log descriptors have to stay open here
// until spawn has returned. Standard output and standard error append to the same log.
Result<util::Child> start_daemon(const DaemonPaths& paths, const std::string& program,
                                 const std::vector<std::string>& args) {
  util::UniqueFd log = TRY(open_log(paths.log));
  util::UniqueFd log_copy = TRY(duplicate(log.get()));
  util::Command command(program);
  command.args(args).stdin_mode(util::Stdio::Null).stdout_fd(log_copy.get()).stderr_fd(log.get());
  host::detach_daemon(command);
  return with_context(util::spawn(command), "could not start corvandel daemon");
}

}  // namespace

// A token that cannot be read, for whatever reason, is reported as a daemon that is not running,
// which is the one kind of error that lets connect_running start one.
Result<Client> Client::connect(const DaemonPaths& paths) {
  auto token = paths.read_token();
  if (!token) return fail(not_running());
  return connect_with_token(paths, *token);
}

Result<Client> Client::connect_with_token(const DaemonPaths& paths, std::string_view token) {
  auto socket = connect_socket(paths.socket);
  if (!socket) return fail(not_running());
  util::UniqueFd writer = std::move(*socket);
  // The time-out belongs to the socket, not to the descriptor, so setting it through the writer
  // also bounds reads through the duplicate made next.
  TRY(set_receive_timeout(writer.get(), kHelloTimeout));
  util::UniqueFd reading = TRY(duplicate(writer.get()));
  Client client(protocol::FrameReader(std::move(reading)), std::move(writer));
  TRY(client.send(protocol::Request::Hello{std::string(token), protocol::PROTOCOL_VERSION}));
  auto received = client.receive();
  // Tested before TRY passes the error on, because only here is the socket still at hand to ask
  // which process holds it.
  if (!received && util::unix_socket::waited_out(received.error())) {
    return fail(silent_daemon(client.writer_.get(), std::move(received).error()));
  }
  auto reply = TRY(std::move(received));
  if (!reply) return fail(closed_connection());
  if (!reply->get<protocol::Response::Ok>()) return fail(client::unexpected(std::move(*reply)));
  // Without this, a later receive on a session that stays quiet for five seconds would fail as if
  // the connection were broken.
  TRY(set_receive_timeout(client.writer_.get(), std::chrono::seconds(0)));
  return client;
}

Result<void> Client::send(const protocol::Request& request) { return client::write_request(writer_.get(), request); }

Result<void> Client::send(const protocol::Request& request, std::span<const int> descriptors) {
  return client::write_request(writer_.get(), request, descriptors);
}

// An error means the read or the decoding failed; an empty value means the daemon closed the
// connection.
Result<std::optional<protocol::Response>> Client::receive() {
  return protocol::read_frame<protocol::Response>(reader_);
}

// Takes from the same reader as receive, so each frame reaches only one of the two.
Result<std::optional<std::string>> Client::receive_frame() { return protocol::read_frame_bytes(reader_); }

// The next frame is taken as the answer, with nothing to match it to the request. No earlier reply
// may still be unread on the connection.
Result<protocol::Response> Client::call(const protocol::Request& request) {
  TRY(send(request));
  auto reply = TRY(receive());
  if (!reply) return fail(closed_connection());
  return std::move(*reply);
}

Result<std::vector<SessionInfo>> Client::list() {
  auto reply = TRY(call(protocol::Request::List{}));
  if (auto* sessions = std::get_if<protocol::Response::Sessions>(&reply.value)) return std::move(sessions->sessions);
  return fail(client::unexpected(std::move(reply)));
}

namespace {

Result<desktop_handoff::ProviderSessionBinding> binding_of(protocol::Response reply) {
  if (auto* binding = std::get_if<protocol::Response::Binding>(&reply.value)) {
    return std::move(binding->binding).into_binding();
  }
  return fail(client::unexpected(std::move(reply)));
}

}  // namespace

Result<desktop_handoff::ProviderSessionBinding> Client::binding(const std::string& session_id) {
  return binding_of(TRY(call(protocol::Request::Binding{session_id})));
}

Result<desktop_handoff::ProviderSessionBinding> Client::resolve_binding(const std::string& session_id) {
  return binding_of(TRY(call(protocol::Request::ResolveBinding{session_id})));
}

// Both arguments are consumed even when the call fails, so a caller that wants to retry has to
// build them again.
Result<SessionInfo> Client::create_prepared(SessionSpec session_spec, PreparedSessionLaunch launch) {
  protocol::Request request(protocol::Request::CreatePrepared{
      std::move(session_spec), std::make_unique<PreparedSessionLaunch>(std::move(launch))});
  auto reply = TRY(call(request));
  if (auto* created = std::get_if<protocol::Response::Created>(&reply.value)) return std::move(created->session);
  return fail(client::unexpected(std::move(reply)));
}

Result<void> Client::expect_ok(const protocol::Request& request) {
  auto reply = TRY(call(request));
  if (reply.get<protocol::Response::Ok>()) return {};
  return fail(client::unexpected(std::move(reply)));
}

namespace client {

namespace {

// The first part of `frame` that one sendmsg takes, carrying the
// descriptors with its first byte.
Result<std::size_t> send_with_descriptors(int fd, const std::string& frame, std::span<const int> descriptors) {
  iovec bytes{const_cast<char*>(frame.data()), frame.size()};
  // Sized for the largest count allowed, which write_request checks before calling, and aligned
  // because a cmsghdr is laid over its start.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::MAX_FRAME_DESCRIPTORS)]{};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The space includes trailing padding while cmsg_len below does not: on 64-bit Linux one
  // descriptor takes 24 bytes of space but has a length of 20.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  while (true) {
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted sendmsg has sent nothing, so repeating the whole message cannot pass the
    // descriptors twice.
    if (errno != EINTR) return fail(Error::last_os());
  }
}

}  // namespace

Error unexpected(protocol::Response response) {
  if (auto* error = std::get_if<protocol::Response::Error>(&response.value)) {
    return error_reply(std::move(error->message));
  }
  return Error::msg("unexpected daemon response: " + protocol::describe(response));
}

Result<void> write_request(int fd, const protocol::Request& request) { return write_request(fd, request, {}); }

// The frame is fully encoded before the first byte goes out, so an encoding error leaves the
// stream untouched. A failed send can leave part of a frame behind, after which the connection
// cannot carry another request.
Result<void> write_request(int fd, const protocol::Request& request, std::span<const int> descriptors) {
  if (descriptors.size() > protocol::MAX_FRAME_DESCRIPTORS) return fail("too many descriptors for one frame");
  std::string frame = TRY(protocol::frame_of(TRY(request.encode())));
  std::size_t written = 0;
  // Descriptors go out once, with the first part. If sendmsg takes 60 bytes of a 100-byte frame,
  // the loop sends the other 40 without them.
  if (!descriptors.empty()) written = TRY(send_with_descriptors(fd, frame, descriptors));
  while (written < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// The daemon folder, where a starting daemon publishes its token and then
// its socket (whose mode it sets once it listens). A change there is when
// a connection may first succeed: the client tries at once instead of at
// its next retry. Where the folder cannot be watched, the retries alone.
class PublishedFilesWatch {
 public:
  explicit PublishedFilesWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr std::uint32_t kPublishing = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
    // A failed watch drops the descriptor, and wait_until then falls back to plain sleeping.
    if (fd_ && ::inotify_add_watch(fd_.get(), dir.c_str(), kPublishing | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) fd_.reset();
  }

  // Until `until`, or sooner when the folder changes.
  void wait_until(std::chrono::steady_clock::time_point until) {
    // Rounded up so that 0.4 ms left waits 1 ms; rounding down would give zero and make the caller
    // spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!fd_) {
      std::this_thread::sleep_for(left);
      return;
    }
    pollfd waiting{fd_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return;
    alignas(inotify_event) char events[4096];
    // Empties the queue until the non-blocking read fails; events left in it would make the next
    // poll return at once.
    while (::read(fd_.get(), events, sizeof events) > 0) {
    }
  }

 private:
  util::UniqueFd fd_;
};

// Whether the daemon started here still runs; once it has ended, it is
// reaped here.
bool still_running(std::optional<util::Child>& daemon) {
  if (!daemon) return false;
  auto state = daemon->try_wait();
  // No exit status yet means it still runs. An exit or a failed query drops the child, so later
  // calls answer false.
  if (state && !*state) return true;
  daemon.reset();
  return false;
}

// Connects as soon as the daemon started at `start` has published its
// socket, for as long as `wait` gives it.
Result<Running> wait_for_daemon(const DaemonPaths& paths, PublishedFilesWatch& published,
                                std::optional<util::Child>& daemon, std::chrono::steady_clock::time_point start,
                                StartWait wait) {
  for (;;) {
    // Tried before the deadline is checked, so at least one attempt is made. Any failure counts as
    // not ready yet, and a silent daemon can hold one try past the deadline.
    if (auto started = Client::connect(paths)) return Running{std::move(*started), true};
    // Worked out anew each round, always from the start time. With 10 s for running and 2 s for
    // ended, a daemon that exits after 3 s fails the wait in that round instead of using up the
    // 10.
    const auto deadline = start + (still_running(daemon) ? wait.running : wait.ended);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("daemon did not start; see " + paths.log.native());
    published.wait_until(std::min(now + kStartPoll, deadline));
  }
}

}  // namespace

Result<Running> connect_running(const DaemonPaths& paths, const std::string& program,
                                const std::vector<std::string>& args, StartWait wait) {
  auto existing = Client::connect(paths);
  if (existing) return Running{std::move(*existing), false};
  const DaemonError* kind = existing.error().find<DaemonError>();
  // Only an absent daemon leads to a start. One that is silent, refuses the token or speaks
  // another version is there already, so its error goes back to the caller.
  if (kind == nullptr || kind->kind != DaemonError::Kind::NotRunning) return fail(std::move(existing).error());

  TRY(paths.prepare());
  // Watched before the start, so that no file it publishes goes unseen.
  PublishedFilesWatch published(paths.dir);
  const auto start = std::chrono::steady_clock::now();
  std::optional<util::Child> daemon = TRY(start_daemon(paths, program, args));
  // Held rather than passed through TRY, so that the child is handed over below on failure as
  // well.
  Result<Running> running = wait_for_daemon(paths, published, daemon, start, wait);
  // Answering or not, a daemon that runs on stays this process's child.
  if (daemon) host::reap_when_exited(std::move(*daemon));
  return running;
}

// The connection made for the check is closed on return; true means this call started the daemon.
Result<bool> ensure_running(const DaemonPaths& paths, const std::string& program,
                            const std::vector<std::string>& args, StartWait wait) {
  return TRY(connect_running(paths, program, args, wait)).started;
}

}  // namespace client
}  // namespace corvandel::daemon
