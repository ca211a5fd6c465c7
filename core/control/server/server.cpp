#include "core/control/server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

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

constexpr std::chrono::seconds kHelloTimeout{5};
constexpr std::size_t kReadBuffer = 8192;
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

// What the accept thread and every connection thread share.
struct Shared {
  std::string token;
  protocol::CallHandler handler;
  std::atomic<bool> stopping{false};
};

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

// An answer too large for a frame is replaced by an error for the same
// call, so that the client hears of it and the connection goes on.
Result<void> write_response(int fd, const Response& response) {
  std::string text = response.encode();
  if (text.size() >= daemon::protocol::MAX_FRAME) {
    ControlError too_large{ErrorCode::Internal,
                           "control frame exceeds " + std::to_string(daemon::protocol::MAX_FRAME) + " bytes"};
    text = Response{Response::Failed{id_of(response), std::move(too_large)}}.encode();
  }
  text.push_back('\n');
  return unix_socket::send_all(fd, text);
}

protocol::CallResult run_handler(const protocol::CallHandler& handler, protocol::Method method,
                                 const nlohmann::json& params) {
  try {
    return handler(method, params);
  } catch (const std::exception& failure) {
    return tl::unexpected(ControlError{ErrorCode::Internal, failure.what()});
  }
}

Response answer(const Shared& shared, const Request& request) {
  const auto* call = std::get_if<protocol::Call>(&request.message);
  if (call == nullptr) return Response{Response::Ok{}};  // a later hello is not checked again
  std::optional<protocol::Method> method = protocol::method_from_name(call->method);
  if (!method) return Response{Response::Failed{call->id, {ErrorCode::NotFound, "unknown method " + call->method}}};
  protocol::CallResult result = run_handler(shared.handler, *method, call->params);
  if (!result) return Response{Response::Failed{call->id, std::move(result).error()}};
  return Response{Response::Value{call->id, std::move(*result)}};
}

// One frame at a time: the next is read only once the answer to the last
// has been written, so answers come in the order of the calls.
Result<void> serve_calls(const Shared& shared, int fd, daemon::protocol::FrameReader& reader) {
  while (true) {
    auto frame = TRY(daemon::protocol::read_frame_bytes(reader));
    (void)reader.take_descriptors();
    if (!frame) return {};
    Request request = TRY(Request::decode(*frame));
    TRY(write_response(fd, answer(shared, request)));
  }
}

Result<void> converse(const Shared& shared, int fd) {
  TRY(unix_socket::set_receive_timeout(fd, kHelloTimeout));
  daemon::protocol::FrameReader reader(TRY(unix_socket::duplicate(fd)), kReadBuffer);
  if (auto refused = hello_refusal(reader, shared.token)) {
    return write_response(fd, Response{Response::Failed{std::nullopt, std::move(*refused)}});
  }
  // An admitted client may stay idle as long as it likes.
  TRY(unix_socket::set_receive_timeout(fd, 0s));
  TRY(write_response(fd, Response{Response::Ok{}}));
  return serve_calls(shared, fd, reader);
}

// Serves one accepted connection to its end. Another user's process, or
// one whose credentials cannot be read, gets no byte.
void serve(const Shared& shared, util::UniqueFd socket, const std::stop_token& stop) {
  if (!unix_socket::same_user_peer(socket.get())) return;
  // When the server goes, the connection reads no more frames; a call in
  // progress still writes its answer.
  std::stop_callback end_reads(stop, [fd = socket.get()] { ::shutdown(fd, SHUT_RD); });
  auto served = converse(shared, socket.get());
  if (!served && !stop.stop_requested()) {
    std::fprintf(stderr, "corvandel control: connection ended: %s\n", served.error().full_message().c_str());
  }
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
    auto started = connections.start("corvandel-ctl", [shared, socket = std::move(socket)](std::stop_token stop) mutable {
      serve(*shared, std::move(socket), stop);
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

Result<ControlServer> ControlServer::start(paths::ControlPaths paths, protocol::CallHandler handler) {
  TRY(paths.prepare());
  TRY(remove_stale_socket(paths.socket));
  // Only once no live server answers: a second desktop must leave the
  // running one's token alone.
  TRY(daemon::paths::write_private(paths.token, daemon::paths::new_token()));
  util::UniqueFd listener = TRY(bind_socket(paths.socket));

  auto shared = std::make_shared<Shared>();
  shared->token = TRY(paths.read_token());
  shared->handler = std::move(handler);

  auto running = std::make_unique<Running>();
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
