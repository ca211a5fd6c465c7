#include "core/terminal/daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/fd.h"
#include "core/base/util/folder_presence.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/unix_socket.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/frame_text.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"
#include "core/terminal/daemon/session.h"
#include "core/terminal/daemon/terminal_sink.h"
#include "core/terminal/daemon/terminal_size.h"

namespace corvandel::daemon::server {

namespace fs = std::filesystem;
using protocol::Request;
using protocol::Response;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRefreshInterval{500};
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

// What every thread of one server shares. A "shutdown" request asks the
// server to stop through `stopping`.
struct Shared {
  std::string token;
  DaemonPaths paths;
  std::shared_ptr<Registry> registry;
  std::stop_source stopping;
  std::size_t max_connections = 0;
  std::chrono::milliseconds hello_time{0};
  std::atomic<std::size_t> connections{0};
};

// A connection's socket, shared by its thread and its forwarders. Frames
// are written whole under the mutex, so replies and stream messages only
// interleave at frame boundaries.
struct Writer {
  explicit Writer(util::UniqueFd socket) : fd(std::move(socket)) {}

  // Ends every read and write of the connection, from any thread.
  void shut() const { ::shutdown(fd.get(), SHUT_RDWR); }

  std::mutex mutex;
  const util::UniqueFd fd;
};

// --- sockets --------------------------------------------------------------------------

using util::unix_socket::connect_to;
using util::unix_socket::duplicate;
using util::unix_socket::listen_at;
using util::unix_socket::same_user_peer;
using util::unix_socket::send_all;

bool someone_answers(const fs::path& path) { return connect_to(path).has_value(); }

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

// The socket, token and pid files from their publication until the server
// has stopped (or failed to start).
class PublishedFiles {
 public:
  PublishedFiles(const DaemonPaths& paths, const util::FolderPresence& folder) : paths_(paths), folder_(folder) {}
  PublishedFiles(const PublishedFiles&) = delete;
  PublishedFiles& operator=(const PublishedFiles&) = delete;
  // A folder put in this one's place may hold a newer daemon's files.
  ~PublishedFiles() {
    if (!folder_.gone()) paths_.cleanup();
  }

 private:
  const DaemonPaths& paths_;
  const util::FolderPresence& folder_;
};

// --- the hello -----------------------------------------------------------------------------

std::string expected_hello() {
  return R"(daemon expected a hello ({"type":"hello","token":…,"version":)" +
         std::to_string(protocol::PROTOCOL_VERSION) + "}) as the first frame";
}

std::string whole_seconds(std::chrono::milliseconds time) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(time).count()) + " s";
}

// Why a connection's first frame is refused, in words that say what the
// client sent and what the daemon expected; none when it is a valid hello.
// A wrong token is told in the words clients recognise.
std::optional<std::string> hello_refusal(const Result<std::optional<std::string>>& first, const Shared& shared) {
  if (!first) {
    const Error& why = first.error();
    if (why.io_error() && why.io_error()->kind == IoKind::TimedOut) {
      return expected_hello() + " within " + whole_seconds(shared.hello_time) + "; none came complete";
    }
    return expected_hello() + "; reading what the client sent failed: " + why.full_message();
  }
  if (!*first) return expected_hello() + "; the client closed the connection";
  auto request = Request::decode(**first);
  if (!request) return expected_hello() + "; the client sent a frame that is not a request: " + request.error().full_message();
  const auto* hello = request->get<Request::Hello>();
  if (hello == nullptr) return expected_hello() + "; the client sent a \"" + std::string(request->type()) + "\" request";
  if (!paths::token_matches(hello->token, shared.token)) return DaemonError::unauthorized().message();
  if (hello->version != protocol::PROTOCOL_VERSION) {
    // Clients read the daemon's version from the start of this text.
    return "daemon speaks protocol v" + std::to_string(protocol::PROTOCOL_VERSION) + ", the client sent v" +
           std::to_string(hello->version);
  }
  return std::nullopt;
}

// One response as one frame; FrameTooLarge (and nothing written) when its
// JSON would not fit.
Result<void> send(Writer& writer, const Response& response) {
  std::lock_guard lock(writer.mutex);
  std::string frame = TRY(protocol::frame_of(TRY(response.encode())));
  return send_all(writer.fd.get(), frame);
}

// --- the attach stream -----------------------------------------------------------------------

// A forwarder's body: live events as stream messages until the session's
// exit, a lost subscription ("lagged"), a failed send or the end of its
// connection.
void forward_live(const std::shared_ptr<Writer>& writer, EventReceiver receiver, std::uint64_t start,
                  const std::stop_token& token) {
  std::stop_callback give_up(token, [&receiver] { receiver.cancel(); });
  std::uint64_t next = start;
  while (true) {
    std::optional<Event> event = receiver.recv();
    if (!event) {
      if (!token.stop_requested()) (void)send(*writer, Response::Lagged{next});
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

// --- the client's own terminal ---------------------------------------------------------------

// The terminal a client passed with "attachTerminal", opened anew by the
// daemon: non-blocking descriptions of its own, so that the client's
// descriptors keep their mode.
struct ClientTerminal {
  util::UniqueFd input;
  util::UniqueFd output;
};

Result<util::UniqueFd> reopen_terminal(const util::UniqueFd& passed, int access) {
  if (!::isatty(passed.get())) return fail("attachTerminal needs the client's terminal");
  std::string path = "/proc/self/fd/" + std::to_string(passed.get());
  return with_context(util::open_fd(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                      "could not open the client's terminal");
}

// The passed descriptors are closed on return, whatever the outcome.
Result<ClientTerminal> open_client_terminal(std::vector<util::UniqueFd> passed) {
  if (passed.size() != 2) return fail("attachTerminal needs the client's terminal");
  ClientTerminal terminal;
  terminal.input = TRY(reopen_terminal(passed[0], O_RDONLY));
  terminal.output = TRY(reopen_terminal(passed[1], O_WRONLY));
  return terminal;
}

bool write_replay(TerminalSink& sink, const Replay& replay, const std::stop_token& token) {
  if (replay.gap && !sink.write_waiting(protocol::notice_line(protocol::gap_notice(*replay.gap)), token)) {
    return false;
  }
  for (const Chunk& chunk : replay.chunks) {
    if (!sink.write_waiting(chunk.bytes, token)) return false;
  }
  return true;
}

// `output` and the queued output that continues it in the same block, as
// one piece: a terminal that fell behind catches up in fewer, larger writes,
// each costing the terminal one wake-up. The first queued event that does
// not continue it is left in `held`.
Event::Output with_queued_continuation(EventReceiver& events, Event::Output output, std::optional<Event>& held) {
  while (std::optional<Event> next = events.try_recv()) {
    const auto* more = std::get_if<Event::Output>(&next->value);
    std::optional<OutputBytes> joined;
    if (more != nullptr && more->seq == output.seq + output.data.size()) joined = output.data.joined(more->data);
    if (!joined) {
      held = std::move(next);
      break;
    }
    output.data = std::move(*joined);
  }
  return output;
}

// A terminal forwarder's body: the replay, then whatever output had to
// wait, into the terminal; the rest of the stream on the socket, as
// forward_live does. "exited" leaves only once every byte before it is in
// the terminal.
void forward_to_terminal(const std::shared_ptr<Writer>& writer, Attachment attachment,
                         const std::shared_ptr<TerminalSink>& sink, const std::stop_token& token) {
  std::optional<EventReceiver>& events = attachment.events;
  std::stop_callback give_up(token, [&events] {
    if (events) events->cancel();
  });
  if (!write_replay(*sink, attachment.replay, token) || !send(*writer, Response::Live{})) return;
  if (attachment.exit) {
    (void)send(*writer, Response::Exited{*attachment.exit});
    return;
  }
  if (!events) return;
  // An event taken from the queue that did not continue the output before it.
  std::optional<Event> held;
  while (true) {
    if (!held) sink->release_if_idle([&events] { return events->empty(); });
    std::optional<Event> event = held ? std::exchange(held, std::nullopt) : events->recv();
    if (!event) {
      if (!token.stop_requested()) (void)send(*writer, Response::Lagged{sink->next_seq()});
      return;
    }
    if (const auto* output = std::get_if<Event::Output>(&event->value)) {
      Event::Output whole = with_queued_continuation(*events, *output, held);
      if (!sink->write_waiting(whole.data, token)) return;
      sink->written_up_to(whole.seq + whole.data.size());
    } else if (const auto* limit = std::get_if<Event::Limit>(&event->value)) {
      if (!send(*writer, Response::Limit{limit->event})) return;
    } else if (const auto* exited = std::get_if<Event::Exited>(&event->value)) {
      (void)send(*writer, Response::Exited{exited->code});
      return;
    }
  }
}

// The program is told of a size change at attach, one row fewer and then
// the tab's rows, so that it redraws for the tab even when the size is the
// one it had. Done here, before the first key is read: the bridge's own
// resize requests could arrive after keys the program has read already.
std::optional<TermSize> redraw_for(Session& session, int terminal) {
  auto size = terminal_size(terminal);
  if (!size) return std::nullopt;
  const TermSize nudge = redraw_nudge(*size);
  (void)session.resize(nudge.cols, nudge.rows);
  if (!session.resize(size->cols, size->rows)) return std::nullopt;
  return size;
}

// The tab's size changes through its own terminal: the bridge reports it
// on its connection, but only when it next looks. Keys typed after a resize
// must meet the new size, so each chunk of keys first brings it along.
void follow_size(Session& session, int terminal, std::optional<TermSize>& applied) {
  auto now = terminal_size(terminal);
  if (!now || applied == now) return;
  if (session.resize(now->cols, now->rows)) applied = now;
}

// Keys typed in the client's terminal go to the session as they come. The
// thread waits on the terminal and on a wake-up its stop sends; it ends
// with the terminal or the session's input.
void carry_keys(const std::weak_ptr<Session>& session, const util::UniqueFd& terminal,
                std::optional<TermSize> applied, const std::stop_token& token) {
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return;
  std::stop_callback on_stop(token, [&wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  char buffer[Session::kReadBuffer];
  while (true) {
    pollfd waiting[2] = {{terminal.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return;
    if (token.stop_requested()) return;
    if (waiting[0].revents == 0) continue;
    ssize_t n = ::read(terminal.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the terminal has gone
    std::shared_ptr<Session> held = session.lock();
    if (!held) return;
    follow_size(*held, terminal.get(), applied);
    if (!held->write(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

// --- requests ------------------------------------------------------------------------------

enum class Flow { Continue, End };

// One accepted connection: its socket, shared with its forwarders, and the
// forwarders themselves, which end with it. Its end shuts the socket, so
// a forwarder stuck in a send to a client that reads nothing lets go.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, util::UniqueFd socket)
      : shared_(std::move(shared)), writer_(std::make_shared<Writer>(std::move(socket))) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    writer_->shut();
    forwarders_.stop_and_join();
  }

  Shared& shared() const { return *shared_; }
  Registry& registry() const { return *shared_->registry; }
  const std::shared_ptr<Writer>& writer() const { return writer_; }
  Result<void> reply(Response response) const { return send(*writer_, response); }

  Result<void> forward(EventReceiver receiver, std::uint64_t start) {
    return forwarders_.start("corvandel-fwd", [writer = writer_, receiver = std::move(receiver),
                                               start](std::stop_token token) mutable {
      forward_live(writer, std::move(receiver), start, token);
    });
  }

  Result<void> forward_to(std::shared_ptr<TerminalSink> sink, Attachment attachment) {
    return forwarders_.start("corvandel-fwd", [writer = writer_, sink = std::move(sink),
                                               attachment = std::move(attachment)](std::stop_token token) mutable {
      forward_to_terminal(writer, std::move(attachment), sink, token);
    });
  }

  // `applied`: the size the session was last given from this terminal.
  Result<void> read_keys(std::weak_ptr<Session> session, util::UniqueFd terminal,
                         std::optional<TermSize> applied) {
    return forwarders_.start("corvandel-keys", [session = std::move(session), terminal = std::move(terminal),
                                                applied](std::stop_token token) {
      carry_keys(session, terminal, applied, token);
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Writer> writer_;
  util::ThreadGroup forwarders_;
};

Result<void> stream_attachment(Connection& connection, Attachment attachment) {
  const Replay& replay = attachment.replay;
  TRY(connection.reply(Response::Attached{replay.gap, replay.end}));
  for (const Chunk& chunk : replay.chunks) {
    TRY(connection.reply(Response::Output{chunk.seq, protocol::encode_data(chunk.bytes)}));
  }
  TRY(connection.reply(Response::Live{}));
  if (attachment.exit) return connection.reply(Response::Exited{*attachment.exit});
  if (!attachment.events) return {};
  return connection.forward(std::move(*attachment.events), replay.end);
}

// The daemon writes the output into the client's terminal and reads its
// keys; the socket carries the rest of the stream as for "attach".
Result<void> attach_terminal(Connection& connection, const std::shared_ptr<Session>& session, std::uint64_t from,
                             ClientTerminal terminal) {
  auto sink = std::make_shared<TerminalSink>(std::move(terminal.output));
  Attachment attachment = session->attach(from, sink);
  bool live = attachment.events.has_value();
  TRY(connection.reply(Response::Attached{attachment.replay.gap, attachment.replay.end}));
  TRY(connection.forward_to(std::move(sink), std::move(attachment)));
  if (!live) return {};
  auto applied = redraw_for(*session, terminal.input.get());
  return connection.read_keys(session, std::move(terminal.input), applied);
}

Result<void> write_input(const Connection& connection, const std::string& id, const std::string& data) {
  std::shared_ptr<Session> session = TRY(connection.registry().get(id));
  std::string bytes = TRY(protocol::decode_data(data));
  return session->write(bytes);
}

Result<Response> binding_reply(Result<desktop_handoff::ProviderSessionBinding> binding) {
  if (!binding) return fail(std::move(binding).error());
  return Response(Response::Binding{binding->snapshot()});
}

// `descriptors`: those that came with the request's frame.
Result<Flow> handle(Connection& c, Request& request, std::vector<util::UniqueFd> descriptors) {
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
  } else if (auto* attach_here = std::get_if<Request::AttachTerminal>(&v)) {
    std::shared_ptr<Session> session = TRY(c.registry().get(attach_here->session_id));
    ClientTerminal terminal = TRY(open_client_terminal(std::move(descriptors)));
    TRY(attach_terminal(c, session, attach_here->from_seq, std::move(terminal)));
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
    // The stop comes after the reply, which it would cut off, but whether
    // or not the reply reached the client.
    auto replied = c.reply(Response::Ok{});
    c.shared().stopping.request_stop();
    TRY(std::move(replied));
    return Flow::End;
  }
  return Flow::Continue;
}

bool ends_conversation(const Request& request) {
  return request.get<Request::Detach>() != nullptr || request.get<Request::Shutdown>() != nullptr;
}

// A frame that cannot be read or decoded ends its connection; the client
// hears why first, if it still listens. The daemon and its other
// connections go on.
Result<void> refuse_request(const Connection& connection, const Error& why) {
  (void)connection.reply(Response::Error{"malformed request: " + why.full_message() + "; the connection closes"});
  return fail(why);
}

Result<void> serve_requests(Connection& connection, protocol::FrameReader& reader) {
  while (true) {
    auto bytes = protocol::read_frame_bytes(reader);
    if (!bytes) return refuse_request(connection, bytes.error());
    if (!*bytes) return {};
    // Closed on return unless the request takes them.
    std::vector<util::UniqueFd> descriptors = reader.take_descriptors();
    auto request = Request::decode(**bytes);
    if (!request) return refuse_request(connection, request.error());
    auto handled = handle(connection, *request, std::move(descriptors));
    if (!handled) TRY(connection.reply(Response::Error{handled.error().full_message()}));
    if (ends_conversation(*request)) return {};
  }
}

Result<void> converse(Connection& connection, protocol::FrameReader& reader) {
  // One deadline for the whole hello, not for each read of it.
  reader.set_deadline(std::chrono::steady_clock::now() + connection.shared().hello_time);
  auto first = protocol::read_frame_bytes(reader);
  (void)reader.take_descriptors();  // a hello takes none
  if (auto refused = hello_refusal(first, connection.shared())) return connection.reply(Response::Error{*refused});
  reader.set_deadline(std::nullopt);
  TRY(connection.reply(Response::Ok{}));
  return serve_requests(connection, reader);
}

void report_end(const Result<void>& served) {
  if (!served) std::fprintf(stderr, "corvandel daemon: connection ended: %s\n", served.error().full_message().c_str());
}

// Serves one accepted connection to its end, or until the server stops.
// The reason for an abnormal end is reported before the connection closes.
void serve(const std::shared_ptr<Shared>& shared, util::UniqueFd socket, const std::stop_token& token) {
  auto reading = duplicate(socket.get());
  if (!reading) return report_end(fail(std::move(reading).error()));
  protocol::FrameReader reader(std::move(*reading));
  Connection connection(shared, std::move(socket));
  std::stop_callback cut_off(token, [writer = connection.writer()] { writer->shut(); });
  report_end(converse(connection, reader));
}

// Told to a connection beyond the limit, which is then closed.
void refuse_busy(int fd, std::size_t limit) {
  auto text = Response(Response::Error{"daemon is serving " + std::to_string(limit) +
                                       " connections, its most; close terminal tabs you no longer need, or try again "
                                       "when one has closed"})
                  .encode();
  if (!text) return;
  auto frame = protocol::frame_of(std::move(*text));
  if (frame) util::unix_socket::send_without_waiting(fd, *frame);
}

// --- the server's threads ------------------------------------------------------------------

// Every thread of a running server and the order in which they end: the
// sessions stop first (which also ends a restore still running), then the
// connections, whose threads may be waiting for the registry, then the
// rest. The acceptor is the thread that calls run().
class Server {
 public:
  Server(std::shared_ptr<Shared> shared, util::UniqueFd listener, const util::FolderPresence& folder)
      : shared_(std::move(shared)), listener_(std::move(listener)), folder_(folder) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  Result<void> start(std::function<void()> before_restore) {
    restorer_ = TRY(util::OwnedThread::start(
        "corvandel-restore", [registry = shared_->registry, before_restore = std::move(before_restore)] {
          if (before_restore) before_restore();
          registry->restore();
        }));
    refresher_ = TRY(util::OwnedThread::start("corvandel-bind", [shared = shared_, &folder = folder_](std::stop_token token) {
      while (!shared->registry->await_refresh(token, kRefreshInterval)) {
        // Nobody can reach a daemon whose folder was removed or replaced:
        // it ends with its sessions instead of running on unseen.
        if (folder.gone()) return stop_for_lost_folder(*shared, folder);
        shared->registry->refresh_bindings();
      }
    }));
    return {};
  }

  // Accepts connections until a "shutdown" request.
  void accept_until_stopped() {
    std::stop_token stopping = shared_->stopping.get_token();
    int listener = listener_.get();
    std::stop_callback wake(stopping, [listener] { ::shutdown(listener, SHUT_RDWR); });
    while (!stopping.stop_requested()) {
      util::UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      int accept_error = errno;
      if (stopping.stop_requested()) return;
      if (!socket) {
        // Out of descriptors or memory: give the system a moment rather
        // than spin on the same failure.
        if (accept_error != EINTR && accept_error != ECONNABORTED) {
          util::sleep_unless_stopped(stopping, kAcceptRetryPause);
        }
        continue;
      }
      // Another user's process, or one whose credentials cannot be read,
      // gets no byte.
      if (!same_user_peer(socket.get())) continue;
      if (shared_->connections.load() >= shared_->max_connections) {
        refuse_busy(socket.get(), shared_->max_connections);
        continue;
      }
      shared_->connections.fetch_add(1);
      auto started = connections_.start(
          "corvandel-conn", [shared = shared_, socket = std::move(socket)](std::stop_token token) mutable {
            serve(shared, std::move(socket), token);
            shared->connections.fetch_sub(1);
          });
      if (!started) shared_->connections.fetch_sub(1);
      // Without a thread the connection cannot be served; it is closed and
      // the daemon goes on.
      if (!started) std::fprintf(stderr, "corvandel daemon: %s\n", started.error().full_message().c_str());
    }
  }

  void stop() {
    shared_->stopping.request_stop();
    shared_->registry->terminate_all();
    restorer_.stop_and_join();
    connections_.stop_and_join();
    refresher_.stop_and_join();
  }

 private:
  static void stop_for_lost_folder(Shared& shared, const util::FolderPresence& folder) {
    print_daemon_line(folder.path().native() + " is gone or was replaced; stopping with its sessions");
    shared.stopping.request_stop();
  }

  std::shared_ptr<Shared> shared_;
  util::UniqueFd listener_;
  const util::FolderPresence& folder_;
  util::OwnedThread restorer_;
  util::OwnedThread refresher_;
  util::ThreadGroup connections_;
};

}  // namespace

// --- public --------------------------------------------------------------------------------

Result<void> run(ServerOptions options) {
  // A write to a connection whose peer has gone must fail, not end the
  // daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const DaemonPaths& paths = options.paths;
  TRY(paths.prepare());
  const util::FolderPresence folder = TRY(util::FolderPresence::of(paths.dir));
  DaemonLock lock = TRY(DaemonLock::acquire(paths));
  if (someone_answers(paths.socket)) return fail(DaemonError::already_running().to_error());
  // Opening lists the records only: reading and restoring them waits for
  // the restore thread, so that the socket answers within the client's
  // wait whatever the records hold.
  auto registry =
      TRY(Registry::open(paths, std::move(options.launcher), options.ring_capacity, options.retention));
  TRY(remove_stale_socket(paths.socket));
  PublishedFiles published(paths, folder);
  TRY(publish_files(paths));
  util::UniqueFd listener = TRY(bind_socket(paths.socket));

  auto shared = std::make_shared<Shared>();
  shared->token = TRY(paths.read_token());
  shared->paths = paths;
  shared->registry = std::move(registry);
  shared->max_connections = options.max_connections;
  shared->hello_time = options.hello_time;

  {
    std::stop_callback stop_from_outside(options.stop, [&shared] { shared->stopping.request_stop(); });
    Server server(shared, std::move(listener), folder);
    TRY(server.start(std::move(options.before_restore)));
    server.accept_until_stopped();
  }
  // Every thread has ended: dropping the registry waits for the sessions'
  // readers, which write the last records.
  shared.reset();
  return {};
}

}  // namespace corvandel::daemon::server
