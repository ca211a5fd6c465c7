#include "core/control/server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/base/process_group/process_group.h"
#include "core/base/util/hang_ups.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/unix_socket.h"
#include "core/control/protocol/messages.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"

namespace corvandel::control::server {

namespace fs = std::filesystem;
namespace unix_socket = util::unix_socket;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Request;
using protocol::Response;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::chrono::milliseconds kAcceptRetryPause{10};
// An answer its caller does not take for this long ends the connection, so
// that no caller holds a connection thread, or the server's end, by not
// reading.
constexpr std::chrono::seconds kAnswerSendLimit{5};
// A thread whose connection ended waits this long for the next one, and
// at most this many wait: a client that connects for each call (the MCP
// endpoint, the broker) would otherwise start and end a thread per call,
// which costs many times the call in a process with many threads.
constexpr std::chrono::seconds kIdleThreadWait{30};
constexpr std::size_t kMostIdleThreads = 4;

struct Shared;

// One connection served, counted against the limit from its accept to its
// end.
class Admitted {
 public:
  Admitted(Shared& shared, util::UniqueFd socket);
  Admitted(Admitted&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), socket_(std::move(other.socket_)) {}
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted();
  util::UniqueFd take_socket() { return std::move(socket_); }

 private:
  Shared* shared_;
  util::UniqueFd socket_;
};

// What the accept thread and every connection thread share.
struct Shared {
  std::string token;
  protocol::CallHandler handler;
  ServerLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  util::HangUps* hangups = nullptr;

  // Connections handed to threads that wait for one, never more than
  // there are such threads.
  std::mutex handoff_mutex;
  std::condition_variable_any handed;
  std::deque<Admitted> waiting;
  std::size_t idle_threads = 0;

  // False when no thread waits for it, which leaves it with the caller.
  bool hand_to_idle(std::optional<Admitted>& admitted) {
    std::lock_guard lock(handoff_mutex);
    if (idle_threads <= waiting.size()) return false;
    waiting.push_back(std::move(*admitted));
    admitted.reset();
    handed.notify_one();
    return true;
  }

  // The next connection for a thread whose last one ended; none when
  // enough threads wait already, none came in time, or the server stops.
  std::optional<Admitted> next_connection(const std::stop_token& stop) {
    std::unique_lock lock(handoff_mutex);
    if (idle_threads >= kMostIdleThreads) return std::nullopt;
    ++idle_threads;
    handed.wait_for(lock, stop, kIdleThreadWait, [this] { return !waiting.empty(); });
    --idle_threads;
    if (waiting.empty() || stop.stop_requested()) return std::nullopt;
    std::optional<Admitted> next(std::move(waiting.front()));
    waiting.pop_front();
    return next;
  }
};

Admitted::Admitted(Shared& shared, util::UniqueFd socket) : shared_(&shared), socket_(std::move(socket)) {
  shared_->connections.fetch_add(1);
}

Admitted::~Admitted() {
  if (shared_ != nullptr) shared_->connections.fetch_sub(1);
}

ControlError hello_expected() { return {ErrorCode::Unauthorized, "hello expected"}; }

// Why a hello is refused, or none when it is admitted. The token is
// looked at before the version.
std::optional<ControlError> hello_refusal(daemon::protocol::FrameReader& reader, const std::string& token) {
  auto frame = daemon::protocol::read_frame_bytes(reader);
  (void)reader.take_descriptors();  // descriptors a client passes along are closed unused
  if (!frame || !*frame) return hello_expected();
  auto request = Request::decode(**frame);
  if (!request) return hello_expected();
  const auto* hello = std::get_if<protocol::Hello>(&request->message);
  if (hello == nullptr) return hello_expected();
  if (!daemon::paths::token_matches(hello->token, token)) return ControlError{ErrorCode::Unauthorized, "bad control token"};
  if (hello->version != protocol::kProtocolVersion) {
    return ControlError{ErrorCode::VersionMismatch, "desktop speaks control protocol v" +
                                                        std::to_string(protocol::kProtocolVersion) +
                                                        ", client sent v" + std::to_string(hello->version)};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> id_of(const Response& response) {
  if (const auto* value = std::get_if<Response::Value>(&response.message)) return value->id;
  if (const auto* failed = std::get_if<Response::Failed>(&response.message)) return failed->id;
  return std::nullopt;
}

std::string frame_too_large_text() {
  return "control frame exceeds " + std::to_string(daemon::protocol::MAX_FRAME) + " bytes";
}

std::string response_line(const Response& response) {
  std::string text = response.encode();
  // An answer too large for a frame is replaced by an error for the same
  // call, so that the client hears of it and the connection goes on.
  if (text.size() >= daemon::protocol::MAX_FRAME) {
    text = Response{Response::Failed{id_of(response), ControlError{ErrorCode::Internal, frame_too_large_text()}}}.encode();
  }
  text.push_back('\n');
  return text;
}

Result<void> write_response(int fd, const Response& response) { return unix_socket::send_all(fd, response_line(response)); }

// A frame that cannot be read or decoded ends the connection; its client
// hears why first, if it still listens.
Result<void> refuse_frame(int fd, const Error& why) {
  const daemon::DaemonError* framing = why.find<daemon::DaemonError>();
  const std::string reason = framing != nullptr && framing->kind == daemon::DaemonError::Kind::FrameTooLarge
                                 ? frame_too_large_text()
                                 : why.full_message();
  ControlError refused = ControlError::invalid("malformed frame: " + reason + "; the connection closes");
  (void)write_response(fd, Response{Response::Failed{std::nullopt, std::move(refused)}});
  return fail(why);
}

protocol::CallResult run_handler(const protocol::CallHandler& handler, protocol::Method method,
                                 const nlohmann::json& params, const std::stop_token& cancelled) {
  try {
    return handler(method, params, cancelled);
  } catch (const std::exception& failure) {
    return tl::unexpected(ControlError{ErrorCode::Internal, failure.what()});
  }
}

ControlError cut_short(protocol::Method method, bool quitting) {
  const std::string name(protocol::method_name(method));
  if (quitting) {
    return {ErrorCode::NotRunning, "Corvandel quit before " + name + " finished; the processes it started were ended"};
  }
  return {ErrorCode::Internal, name + " was cancelled: its caller closed the connection"};
}

// One call. Its token stops when the caller hangs up or the connection is
// ended (`quitting`); the processes the handler started on this thread
// are then ended, and the caller of a call cut short so hears of it.
Response answer_call(const Shared& shared, int fd, const protocol::Call& call, const std::stop_token& quitting) {
  std::optional<protocol::Method> method = protocol::method_from_name(call.method);
  if (!method) return Response{Response::Failed{call.id, {ErrorCode::NotFound, "unknown method " + call.method}}};
  std::stop_source cancel;
  std::stop_callback quit(quitting, [&cancel] { cancel.request_stop(); });
  const auto watched = shared.hangups->watch(fd, cancel);
  protocol::CallResult result = [&] {
    process_group::StopScope scope(cancel.get_token());
    protocol::CallResult outcome = run_handler(shared.handler, *method, call.params, cancel.get_token());
    // Quitting ends every process the program started before it stops the
    // calls, so a call can fail of its ended processes first.
    const bool quit = quitting.stop_requested() || process_group::engine_shutdown::has_begun();
    if (scope.cut_short() || (!outcome && quit)) return protocol::CallResult(tl::unexpected(cut_short(*method, quit)));
    return outcome;
  }();
  if (!result) return Response{Response::Failed{call.id, std::move(result).error()}};
  return Response{Response::Value{call.id, std::move(*result)}};
}

// One frame at a time: the next is read only once the answer to the last
// has been written, so answers come in the order of the calls.
Result<void> serve_calls(const Shared& shared, int fd, daemon::protocol::FrameReader& reader,
                         const std::stop_token& quitting) {
  while (true) {
    auto frame = daemon::protocol::read_frame_bytes(reader);
    (void)reader.take_descriptors();
    if (!frame) return refuse_frame(fd, frame.error());
    if (!*frame) return {};
    auto request = Request::decode(**frame);
    if (!request) return refuse_frame(fd, request.error());
    const auto* call = std::get_if<protocol::Call>(&request->message);
    // A later hello is not checked again.
    TRY(write_response(fd, call == nullptr ? Response{Response::Ok{}} : answer_call(shared, fd, *call, quitting)));
  }
}

Result<void> converse(const Shared& shared, int fd, const std::stop_token& quitting) {
  TRY(unix_socket::set_send_timeout(fd, kAnswerSendLimit));
  daemon::protocol::FrameReader reader(TRY(unix_socket::duplicate(fd)), kReadBuffer);
  // One deadline for the whole hello, not for each read of it.
  reader.set_deadline(std::chrono::steady_clock::now() + shared.limits.hello_time);
  if (auto refused = hello_refusal(reader, shared.token)) {
    return write_response(fd, Response{Response::Failed{std::nullopt, std::move(*refused)}});
  }
  // An admitted client may stay idle as long as it likes.
  reader.set_deadline(std::nullopt);
  TRY(write_response(fd, Response{Response::Ok{}}));
  return serve_calls(shared, fd, reader, quitting);
}

// Serves one accepted connection to its end.
void serve(const Shared& shared, util::UniqueFd socket, const std::stop_token& stop) {
  // When the server goes, the connection reads no more frames; a call in
  // progress is cancelled and still writes its answer.
  std::stop_callback end_reads(stop, [fd = socket.get()] { ::shutdown(fd, SHUT_RD); });
  auto served = converse(shared, socket.get(), stop);
  if (!served && !stop.stop_requested()) {
    std::fprintf(stderr, "corvandel control: connection ended: %s\n", served.error().full_message().c_str());
  }
}

// Serves the connection it was started for, then those handed to it while
// it waits.
void serve_in_turn(Shared& shared, Admitted first, const std::stop_token& stop) {
  // The connection counts until it is served to its end.
  const auto serve_admitted = [&](Admitted admitted) { serve(shared, admitted.take_socket(), stop); };
  serve_admitted(std::move(first));
  while (std::optional<Admitted> next = shared.next_connection(stop)) serve_admitted(std::move(*next));
}

// Told to a connection beyond the limit, which is then closed.
void refuse_busy(int fd, std::size_t limit) {
  ControlError busy{ErrorCode::Busy, "Corvandel's control socket is serving " + std::to_string(limit) +
                                         " connections, its most; try again when a call has finished"};
  unix_socket::send_without_waiting(fd, response_line(Response{Response::Failed{std::nullopt, std::move(busy)}}));
}

Result<void> remove_stale_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (unix_socket::connect_to(path)) return fail("another Corvandel is already serving " + path.native());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  return {};
}

Result<util::UniqueFd> bind_socket(const fs::path& path) {
  auto listener = unix_socket::listen_at(path);
  if (!listener) return fail(std::move(listener).error().context("could not bind " + path.native()));
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return std::move(*listener);
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

void accept_until_stopped(const std::shared_ptr<Shared>& shared, int listener, util::ThreadGroup& connections) {
  while (true) {
    util::UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const int accept_error = errno;
    if (shared->stopping.load()) return;
    if (!socket) {
      // Out of descriptors or memory: give the system a moment rather
      // than spin on the same failure.
      if (accept_error != EINTR && accept_error != ECONNABORTED) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // Another user's process, or one whose credentials cannot be read,
    // gets no byte.
    if (!unix_socket::same_user_peer(socket.get())) continue;
    if (shared->connections.load() >= shared->limits.connections) {
      refuse_busy(socket.get(), shared->limits.connections);
      continue;
    }
    std::optional<Admitted> admitted(Admitted(*shared, std::move(socket)));
    if (shared->hand_to_idle(admitted)) continue;
    auto started = connections.start("corvandel-ctl", [shared, first = std::move(*admitted)](
                                                          std::stop_token stop) mutable {
      serve_in_turn(*shared, std::move(first), stop);
    });
    // Without a thread the connection cannot be served; it is closed and
    // the server goes on.
    if (!started) std::fprintf(stderr, "corvandel control: %s\n", started.error().full_message().c_str());
  }
}

}  // namespace

struct ControlServer::Running {
  paths::ControlPaths paths;
  std::shared_ptr<Shared> shared;
  util::UniqueFd listener;
  // The socket file this server bound, so that stop never wakes another
  // server that took the path over.
  std::optional<FileIdentity> bound;
  // Outlives the connections, which use it.
  std::unique_ptr<util::HangUps> hangups;
  util::ThreadGroup connections;
  // After the connections: it starts them, so it must end first.
  util::OwnedThread acceptor;

  ~Running() {
    stop();
    connections.stop_and_join();
  }

  void stop() {
    if (shared->stopping.exchange(true)) return;
    // The accept thread wakes to a connection of our own; when the socket
    // is no longer ours, or nothing answers, the listener is shut down.
    bool woken = bound && identity_of(paths.socket) == bound && unix_socket::connect_to(paths.socket).has_value();
    if (!woken) ::shutdown(listener.get(), SHUT_RDWR);
    acceptor.stop_and_join();
    listener.reset();
    paths.cleanup();
  }
};

Result<ControlServer> ControlServer::start(paths::ControlPaths paths, protocol::CallHandler handler,
                                          ServerLimits limits) {
  TRY(paths.prepare());
  TRY(remove_stale_socket(paths.socket));
  // Only once no live server answers: a second desktop must leave the
  // running one's token alone.
  TRY(daemon::paths::write_private(paths.token, daemon::paths::new_token()));
  util::UniqueFd listener = TRY(bind_socket(paths.socket));

  auto shared = std::make_shared<Shared>();
  shared->token = TRY(paths.read_token());
  shared->handler = std::move(handler);
  shared->limits = limits;

  auto running = std::make_unique<Running>();
  running->hangups = TRY(util::HangUps::start());
  shared->hangups = running->hangups.get();
  running->paths = std::move(paths);
  running->shared = shared;
  running->bound = identity_of(running->paths.socket);
  running->listener = std::move(listener);
  running->acceptor = TRY(util::OwnedThread::start(
      "corvandel-ctl-ac", [shared, listener = running->listener.get(), &connections = running->connections] {
        accept_until_stopped(shared, listener, connections);
      }));
  return ControlServer(std::move(running));
}

ControlServer::ControlServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}
ControlServer::ControlServer(ControlServer&&) noexcept = default;
ControlServer& ControlServer::operator=(ControlServer&&) noexcept = default;
ControlServer::~ControlServer() = default;

const paths::ControlPaths& ControlServer::paths() const { return running_->paths; }

void ControlServer::stop() {
  if (running_) running_->stop();
}

}  // namespace corvandel::control::server
