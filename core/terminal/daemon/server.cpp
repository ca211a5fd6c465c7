#include "core/terminal/daemon/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/requests.h"

namespace corvandel::daemon::server {

namespace fs = std::filesystem;
using protocol::Request;
using protocol::Response;

namespace {

using namespace std::chrono_literals;

// --- sockets --------------------------------------------------------------------------

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return fail(Error::io(IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

Result<util::UniqueFd> unix_socket() {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_os());
  return fd;
}

Result<util::UniqueFd> connect_to(const fs::path& path) {
  sockaddr_un address = TRY(socket_address(path));
  util::UniqueFd fd = TRY(unix_socket());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return fd;
}

bool someone_answers(const fs::path& path) { return connect_to(path).has_value(); }

Result<util::UniqueFd> listen_at(const fs::path& path) {
  sockaddr_un address = TRY(socket_address(path));
  util::UniqueFd fd = TRY(unix_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(Error::last_os());
  }
  return fd;
}

Result<void> set_receive_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return fail(Error::last_os());
  return {};
}

Result<util::UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_os());
  return util::UniqueFd(copy);
}

// Only processes of the daemon's own user may speak to it.
bool same_user_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

// Writes every byte; a peer that has gone is an error, not a signal.
Result<void> send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// --- the start -------------------------------------------------------------------------

Result<void> remove_stale_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (someone_answers(path)) return fail(DaemonError::already_running().to_error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  return {};
}

Result<void> publish_files(const DaemonPaths& paths) {
  TRY(paths::write_private(paths.token, paths::new_token()));
  return paths::write_private(paths.pid, std::to_string(::getpid()));
}

Result<util::UniqueFd> bind_socket(const fs::path& path) {
  auto listener = listen_at(path);
  if (!listener) return fail(std::move(listener).error().context("could not bind " + path.string()));
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return std::move(*listener);
}

void refresh_until_stopped(const std::shared_ptr<Shared>& shared) {
  while (!shared->stopping.load(std::memory_order_acquire)) {
    shared->registry->refresh_bindings();
    std::this_thread::sleep_for(kRefreshInterval);
  }
}

void name_thread(std::thread& thread, const char* name) { ::pthread_setname_np(thread.native_handle(), name); }

void serve_and_report(const std::shared_ptr<Shared>& shared, util::UniqueFd connection) {
  auto served = serve(shared, std::move(connection));
  if (!served) std::fprintf(stderr, "corvandel daemon: connection ended: %s\n", served.error().full_message().c_str());
}

void accept_until_stopped(const std::shared_ptr<Shared>& shared, int listener) {
  while (true) {
    util::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    int accept_error = errno;
    if (shared->stopping.load(std::memory_order_acquire)) return;
    if (!connection) {
      // Out of descriptors or memory: give the system a moment rather than
      // spin on the same failure.
      if (accept_error != EINTR && accept_error != ECONNABORTED) std::this_thread::sleep_for(10ms);
      continue;
    }
    try {
      std::thread thread(serve_and_report, shared, std::move(connection));
      name_thread(thread, "corvandel-conn");
      thread.detach();
    } catch (const std::system_error& error) {
      // Without a thread the connection cannot be served; it is closed and
      // the daemon goes on.
      std::fprintf(stderr, "corvandel daemon: failed to spawn thread: %s\n", error.what());
    }
  }
}

// --- the hello -----------------------------------------------------------------------------

enum class Hello { Accepted, WrongVersion, Refused };

Hello check_hello(const Result<std::optional<Request>>& first, const std::string& token) {
  if (!first || !*first) return Hello::Refused;
  const auto* hello = (*first)->get<Request::Hello>();
  if (hello == nullptr || !paths::token_matches(hello->token, token)) return Hello::Refused;
  return hello->version == protocol::PROTOCOL_VERSION ? Hello::Accepted : Hello::WrongVersion;
}

Result<void> clear_timeout_and_accept(Writer& writer) {
  {
    std::lock_guard lock(writer.mutex);
    TRY(set_receive_timeout(writer.fd.get(), 0s));
  }
  return send(writer, Response::Ok{});
}

// --- requests ------------------------------------------------------------------------------

enum class Flow { Continue, End };

struct Connection {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Writer> writer;

  Registry& registry() const { return *shared->registry; }
  Result<void> reply(Response response) const { return send(*writer, response); }
};

Result<void> stream_attachment(const Connection& connection, Attachment attachment) {
  const Replay& replay = attachment.replay;
  TRY(connection.reply(Response::Attached{replay.gap, replay.end}));
  for (const Chunk& chunk : replay.chunks) {
    TRY(connection.reply(Response::Output{chunk.seq, protocol::encode_data(chunk.bytes)}));
  }
  TRY(connection.reply(Response::Live{}));
  if (attachment.exit) return connection.reply(Response::Exited{*attachment.exit});
  if (!attachment.events) return {};
  try {
    std::thread thread(forward_live, connection.writer, std::move(*attachment.events), replay.end);
    name_thread(thread, "corvandel-fwd");
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  return {};
}

Result<void> write_input(const Connection& connection, const std::string& id, const std::string& data) {
  std::shared_ptr<Session> session = TRY(connection.registry().get(id));
  std::string bytes = TRY(protocol::decode_data(data));
  return session->write(bytes);
}

Result<void> wake_acceptor(const Shared& shared) {
  TRY(connect_to(shared.paths.socket));
  return {};
}

Result<Response> binding_reply(Result<desktop_handoff::ProviderSessionBinding> binding) {
  if (!binding) return fail(std::move(binding).error());
  return Response(Response::Binding{binding->snapshot()});
}

Result<Flow> handle(const Connection& c, Request& request) {
  auto& v = request.value;
  if (std::holds_alternative<Request::Hello>(v)) {
    TRY(c.reply(Response::Ok{}));
  } else if (auto* create = std::get_if<Request::Create>(&v)) {
    TRY(c.reply(Response::Created{TRY(c.registry().create(std::move(create->description)))}));
  } else if (auto* prepared = std::get_if<Request::CreatePrepared>(&v)) {
    if (!prepared->launch) return fail("createPrepared request without its launch");
    TRY(c.reply(
        Response::Created{TRY(c.registry().create_prepared(std::move(prepared->description), std::move(*prepared->launch)))}));
  } else if (auto* resolve = std::get_if<Request::ResolveBinding>(&v)) {
    TRY(c.reply(TRY(binding_reply(c.registry().resolve_binding(resolve->session_id)))));
  } else if (auto* binding = std::get_if<Request::Binding>(&v)) {
    TRY(c.reply(TRY(binding_reply(c.registry().binding(binding->session_id)))));
  } else if (auto* resume = std::get_if<Request::Resume>(&v)) {
    TRY(c.reply(Response::Created{TRY(c.registry().resume(resume->session_id, resume->cols, resume->rows))}));
  } else if (std::holds_alternative<Request::List>(v)) {
    TRY(c.reply(Response::Sessions{c.registry().list()}));
  } else if (auto* attach = std::get_if<Request::Attach>(&v)) {
    std::shared_ptr<Session> session = TRY(c.registry().get(attach->session_id));
    TRY(stream_attachment(c, session->attach(attach->from_seq)));
  } else if (auto* input = std::get_if<Request::Input>(&v)) {
    TRY(write_input(c, input->session_id, input->data));
  } else if (auto* send_input = std::get_if<Request::SendInput>(&v)) {
    TRY(write_input(c, send_input->session_id, send_input->data));
    TRY(c.reply(Response::Ok{}));
  } else if (auto* resize = std::get_if<Request::Resize>(&v)) {
    std::shared_ptr<Session> session = TRY(c.registry().get(resize->session_id));
    TRY(session->resize(resize->cols, resize->rows));
  } else if (std::holds_alternative<Request::Detach>(v)) {
    TRY(c.reply(Response::Ok{}));
    return Flow::End;
  } else if (auto* terminate = std::get_if<Request::Terminate>(&v)) {
    std::shared_ptr<Session> session = TRY(c.registry().get(terminate->session_id));
    TRY(session->stop_owned());
    TRY(c.reply(Response::Ok{}));
  } else if (auto* forget = std::get_if<Request::Forget>(&v)) {
    TRY(c.registry().forget(forget->session_id));
    TRY(c.reply(Response::Ok{}));
  } else if (std::holds_alternative<Request::Shutdown>(v)) {
    c.shared->stopping.store(true, std::memory_order_release);
    TRY(c.reply(Response::Ok{}));
    TRY(wake_acceptor(*c.shared));
    return Flow::End;
  }
  return Flow::Continue;
}

bool ends_conversation(const Request& request) {
  return request.get<Request::Detach>() != nullptr || request.get<Request::Shutdown>() != nullptr;
}

Result<void> serve_requests(const Connection& connection, protocol::FrameReader& reader) {
  while (true) {
    auto bytes = TRY(protocol::read_frame_bytes(reader));
    if (!bytes) return {};
    // A frame that does not decode ends this connection without a reply;
    // the daemon and its other connections go on.
    Request request = TRY(Request::decode(*bytes));
    auto handled = handle(connection, request);
    if (!handled) TRY(connection.reply(Response::Error{handled.error().full_message()}));
    if (ends_conversation(request)) return {};
  }
}

}  // namespace

// --- public --------------------------------------------------------------------------------

Result<void> send(Writer& writer, const Response& response) {
  std::lock_guard lock(writer.mutex);
  std::string frame = TRY(protocol::frame_of(TRY(response.encode())));
  return send_all(writer.fd.get(), frame);
}

void forward_live(std::shared_ptr<Writer> writer, EventReceiver receiver, std::uint64_t start) {
  std::uint64_t next = start;
  while (true) {
    std::optional<Event> event = receiver.recv();
    if (!event) {
      (void)send(*writer, Response::Lagged{next});
      return;
    }
    if (const auto* output = std::get_if<Event::Output>(&event->value)) {
      if (!send(*writer, Response::Output{output->seq, protocol::encode_data(output->data)})) return;
      next = output->seq + output->data.size();
    } else if (const auto* limit = std::get_if<Event::Limit>(&event->value)) {
      if (!send(*writer, Response::Limit{limit->event})) return;
    } else if (const auto* exited = std::get_if<Event::Exited>(&event->value)) {
      (void)send(*writer, Response::Exited{exited->code});
      return;
    }
  }
}

Result<void> serve(const std::shared_ptr<Shared>& shared, util::UniqueFd connection) {
  if (!same_user_peer(connection.get())) return {};
  TRY(set_receive_timeout(connection.get(), kHelloTimeout));
  protocol::FrameReader reader(TRY(duplicate(connection.get())));
  Connection served{shared, std::make_shared<Writer>(std::move(connection))};

  switch (check_hello(protocol::read_frame<Request>(reader), shared->token)) {
    case Hello::Refused: return served.reply(Response::Error{DaemonError::unauthorized().message()});
    case Hello::WrongVersion:
      return served.reply(Response::Error{DaemonError::version_mismatch(protocol::PROTOCOL_VERSION).message()});
    case Hello::Accepted: break;
  }
  TRY(clear_timeout_and_accept(*served.writer));
  return serve_requests(served, reader);
}

Result<void> run(ServerOptions options) {
  // A write to a connection whose peer has gone must fail, not end the
  // daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const DaemonPaths& paths = options.paths;
  TRY(paths.prepare());
  DaemonLock lock = TRY(DaemonLock::acquire(paths));
  if (someone_answers(paths.socket)) return fail(DaemonError::already_running().to_error());
  auto registry =
      TRY(Registry::open(paths, std::move(options.launcher), options.ring_capacity, options.retention));
  TRY(remove_stale_socket(paths.socket));
  TRY(publish_files(paths));
  util::UniqueFd listener = TRY(bind_socket(paths.socket));

  auto shared = std::make_shared<Shared>();
  shared->token = TRY(paths.read_token());
  shared->paths = paths;
  shared->registry = std::move(registry);

  std::thread refresher;
  try {
    refresher = std::thread(refresh_until_stopped, shared);
    name_thread(refresher, "corvandel-bind");
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  accept_until_stopped(shared, listener.get());

  shared->registry->terminate_all();
  refresher.join();
  listener.reset();
  paths.cleanup();
  return {};
}

}  // namespace corvandel::daemon::server
