// The HTTP layer: GNU libmicrohttpd, in this file only. Two event loops
// serve every connection, so a caller that sends slowly, or not at all,
// holds no thread: the doorway's holds a connection until its head is in
// and judged (head_check.h), the library's reads the rest and writes the
// answer. Whole requests go to a few workers that run the router, but for
// those it answers from memory, answered on the loop. Any local program
// can connect: a connection from another user is closed as it is
// accepted, and everything the engine's own user sends is bounded: the
// connections at once, the head, the body, and the time to the whole
// request. A connection carries one request: the engine's callers open
// one for each.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/host/host.h"
#include "core/base/util/fd.h"
#include "core/base/util/hang_ups.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/tcp_table.h"
#include "core/base/util/wake_fd.h"
#include "core/work/v0/port.h"
#include "core/work/v0/store.h"
#include "sidecar/api.h"
#include "sidecar/head_check.h"
#include "sidecar/role_error.h"
#include "sidecar/router.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

// MCP messages may be this large (the desktop's relay forwards up to it);
// every other body is far smaller.
constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// The library's memory for a connection holds the head, a record of 64
// bytes (on a 64-bit system) for each header and each argument of the
// query, and the answer's head. Each byte of the request line can start an
// argument ("&&&" holds four, all empty): any head the doorway lets
// through fits, with room for any answer. Pages of it that a connection
// does not fill are never touched.
constexpr std::size_t kLibraryRecordBytes = 64;
constexpr std::size_t kAnswerHeadRoom = 8 * 1024;
constexpr std::size_t kConnectionMemory =
    kMaxHeadBytes + (kMaxRequestLineBytes + kMaxHeaders) * kLibraryRecordBytes + kAnswerHeadRoom;
// Connections whose caller has not yet shown a token (its head is still
// arriving, or it asks an open route) take at most this many places: one
// more closes the oldest of them. A connection that sends nothing is
// closed after the head's time anyway; this bounds a crowd of them.
// A head handed to the library, read at once, is not counted.
constexpr std::size_t kMaxUnchecked = 256;
// Beyond this many, connections wait in the listening socket's queue
// until others close. Callers whose token was checked always have the
// places the unchecked cannot take.
constexpr unsigned kMaxConnections = kMaxUnchecked + 128;
// The doorway keeps the count; the library's own limit only backs it up
// (the library counts a connection out a moment after it says it closed).
constexpr unsigned kLibraryConnectionLimit = 2 * kMaxConnections;
constexpr unsigned kAcceptsPerTurn = 16;
// After the system refused a connection (out of descriptors, say), the
// doorway takes none until one closes, or this long.
constexpr int kAcceptRetryMs = 100;
constexpr unsigned kRouterWorkers = 4;
// A request the engine took but stops before answering: nothing was done.
constexpr ErrorAnswer kStopping{503, "unavailable", "The engine is stopping; ask again once it has started.", true};
// From a connection's start to its whole head, and to the whole request
// of a caller without a token. The engine's callers write a request at
// once, over the loopback.
constexpr std::chrono::milliseconds kHeadTime{1'000};
constexpr const char* kHeadTimeVariable = "CORVANDEL_API_HEAD_MS";
// From a head whose token was checked to the whole request.
constexpr std::chrono::milliseconds kRequestTime{10'000};
constexpr const char* kRequestTimeVariable = "CORVANDEL_API_REQUEST_MS";
constexpr std::size_t kApiTokenBytes = 32;

using SteadyClock = std::chrono::steady_clock;

// `fallback`, unless the variable gives another time in milliseconds
// (tests shorten it to see it pass, or lengthen it past their own run).
std::chrono::milliseconds time_from_env(const char* variable, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  std::int64_t ms = 0;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), ms);
  if (error != std::errc() || *end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

struct Limits {
  std::chrono::milliseconds head = time_from_env(kHeadTimeVariable, kHeadTime);
  std::chrono::milliseconds request = time_from_env(kRequestTimeVariable, kRequestTime);
};

// Whether the peer of a connection accepted on 127.0.0.1 at `port` is a
// socket that a process of the engine's own user holds. A socket nobody
// holds any longer (closed, or a TIME_WAIT remnant, which the kernel names
// as uid 0) is refused: its request could be anyone's.
bool peer_is_own_user(const sockaddr* address, socklen_t size, std::uint16_t port) {
  if (address == nullptr || size < sizeof(sockaddr_in) || address->sa_family != AF_INET) return false;
  const auto* peer = reinterpret_cast<const sockaddr_in*>(address);
  const util::TcpEnds ends{peer->sin_addr.s_addr, ntohs(peer->sin_port), htonl(INADDR_LOOPBACK), port};
  std::optional<util::TcpSocket> socket = util::tcp_socket_by_diag(ends);
  if (!socket) socket = util::tcp_socket_by_proc(ends);
  return socket && socket->inode != 0 && socket->uid == ::geteuid();
}

// An answer written straight to the socket, for the connections the
// library cannot answer (a head it has not read, a request half read), and
// then shut.
void answer_and_shut(int fd, const ErrorAnswer& answer) {
  Reply reply = error_reply(answer);
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      reply.status, MHD_get_reason_phrase_for(static_cast<unsigned>(reply.status)), reply.body.size(), reply.body);
  // Far smaller than an empty socket's buffer: it goes whole or the
  // caller has gone.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
}

int socket_of(MHD_Connection* connection) {
  return MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
}

// Connections whose request is still arriving, by socket, in queues by
// stage, oldest first: in the doorway, their head arriving; handed to the
// library, their head about to be read; an open route's, whose caller
// shows no token, the rest of its request arriving; all these due a short
// time after they entered their stage; and those whose token was checked,
// due the request time after that. Once one's time is up, this clock's
// thread answers it 408 and shuts it. Answering takes a connection from
// the clock (claim): whichever comes first answers, and the doorway and
// the library close a socket only after `closed` or a claim, so the clock
// never touches a socket that is gone.
class ArrivalClock {
 public:
  explicit ArrivalClock(Limits limits) : limits_(limits) {}

  [[nodiscard]] Result<void> start() {
    thread_ = TRY(util::OwnedThread::start("api clock", [this](std::stop_token stop) { watch(stop); }));
    return {};
  }
  void opened(int fd) { enter(fd, Stage::Arriving); }
  void handed(int fd) { enter(fd, Stage::Handed); }
  // The connection's head is in and asks an open route.
  void open_route(int fd) { enter(fd, Stage::OpenRoute); }
  // The connection's head is in and its caller holds a token.
  void checked(int fd) { enter(fd, Stage::Checked); }
  void closed(int fd) {
    std::lock_guard lock(mutex_);
    forget_locked(fd);
  }
  // False when the clock has answered the connection already.
  bool claim(int fd) {
    std::lock_guard lock(mutex_);
    return forget_locked(fd);
  }

 private:
  enum class Stage { Arriving, Handed, OpenRoute, Checked };
  struct Arriving {
    int fd;
    SteadyClock::time_point due;
  };
  using Queue = std::list<Arriving>;
  struct Place {
    Queue* queue;
    Queue::iterator at;
  };

  Queue& queue_of(Stage stage) { return queues_[static_cast<std::size_t>(stage)]; }

  // A connection that leaves the clock in between (claimed) stays out. A
  // crowd of callers without a token (heads arriving, open routes) gives
  // way, oldest first; a head handed to the library is read at once and
  // counts as none of them.
  void enter(int fd, Stage stage) {
    std::lock_guard lock(mutex_);
    const bool known = forget_locked(fd);
    if (!known && (stage == Stage::OpenRoute || stage == Stage::Checked)) return;
    add_locked(queue_of(stage), fd, stage == Stage::Checked ? limits_.request : limits_.head);
    Queue& arriving = queue_of(Stage::Arriving);
    Queue& open = queue_of(Stage::OpenRoute);
    if (arriving.size() + open.size() <= kMaxUnchecked) return;
    const bool arriving_first = !arriving.empty() && (open.empty() || arriving.front().due <= open.front().due);
    answer_locked(arriving_first ? arriving.front() : open.front());
  }

  void add_locked(Queue& queue, int fd, std::chrono::milliseconds limit) {
    const SteadyClock::time_point due = SteadyClock::now() + limit;
    queue.push_back(Arriving{fd, due});
    index_[fd] = Place{&queue, std::prev(queue.end())};
    // A clock asleep until an earlier time looks again then anyway: only
    // one idle, or asleep past this due time, is woken.
    if (idle_) {
      changed_.notify_one();
    } else if (due < wakes_at_) {
      wakes_at_ = due;
      changed_.notify_one();
    }
  }

  bool forget_locked(int fd) {
    auto found = index_.find(fd);
    if (found == index_.end()) return false;
    found->second.queue->erase(found->second.at);
    index_.erase(found);
    return true;
  }

  void answer_locked(const Arriving& late) {
    const int fd = late.fd;
    forget_locked(fd);
    answer_and_shut(fd, kRequestTimeout);
  }

  // Within a queue later arrivals are due later (the same limit on a
  // steady clock): only the oldest of each needs watching.
  Queue* next_due_locked() {
    Queue* next = nullptr;
    for (Queue& queue : queues_) {
      if (!queue.empty() && (next == nullptr || queue.front().due < next->front().due)) next = &queue;
    }
    return next;
  }

  // The clock sleeps until the due time it saw last even when that
  // connection has been answered meanwhile, then looks again.
  void watch(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      Queue* next = next_due_locked();
      if (next == nullptr) {
        idle_ = true;
        changed_.wait(lock, stop, [&] { return next_due_locked() != nullptr; });
        idle_ = false;
      } else if (const SteadyClock::time_point due = next->front().due; SteadyClock::now() < due) {
        wakes_at_ = due;
        changed_.wait_until(lock, stop, due, [&] { return wakes_at_ != due; });
        wakes_at_ = SteadyClock::time_point::max();
      } else {
        answer_locked(next->front());
      }
    }
  }

  Limits limits_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::array<Queue, 4> queues_;  // by Stage
  std::unordered_map<int, Place> index_;
  bool idle_ = false;  // waiting for an arrival, with no due time
  // When the clock's thread, asleep, looks next.
  SteadyClock::time_point wakes_at_ = SteadyClock::time_point::max();
  util::OwnedThread thread_;  // declared last: stopped and joined first
};

// One request on its way in, then its answer.
struct Exchange {
  Request request;
  std::optional<Reply> reply;
};

// What `answer` returns; a request it fails with an exception is logged
// and answered 500.
template <class Answer>
std::invoke_result_t<Answer> answer_guarded(const Request& request, Answer&& answer) {
  try {
    return answer();
  } catch (const std::exception& e) {
    std::cerr << "corvandel api: " << request.method << " " << request.path << " failed: " << e.what() << std::endl;
    return internal_error(Error::msg("The engine could not answer this request."));
  }
}

// Answers the calls that wait for a person, each on a thread of its own
// that only waits, so that however many wait no worker is held: the
// router bounds how many. A caller that goes (closes its connection, or
// sends its end) withdraws its call's question, as the engine's stop does.
class WaitingLane {
 public:
  [[nodiscard]] Result<void> start() {
    hangups_ = TRY(util::HangUps::start());
    return {};
  }
  // Answers the suspended connection once its call is answered.
  void take(MHD_Connection* connection, Exchange* exchange, WaitingCall call) {
    std::stop_source withdraw;
    auto watch = hangups_->watch(socket_of(connection), withdraw, EPOLLRDHUP);
    auto started = threads_.start("api waiting", [connection, exchange, withdraw, call = std::move(call),
                                                  watch = std::move(watch)](std::stop_token stop) mutable {
      std::stop_callback stopping(stop, [&withdraw] { withdraw.request_stop(); });
      Reply reply = answer_guarded(exchange->request, [&] { return call.answer(withdraw.get_token()); });
      exchange->reply = stop.stop_requested() ? error_reply(kStopping) : std::move(reply);
      watch.reset();  // before the library may close the socket
      MHD_resume_connection(connection);
    });
    if (!started) {
      exchange->reply = internal_error(started.error());
      MHD_resume_connection(connection);
    }
  }
  // Every connection taken is answered by the time this returns: the
  // calls still waiting are withdrawn and answered "stopping".
  void finish() { threads_.stop_and_join(); }

 private:
  std::unique_ptr<util::HangUps> hangups_;
  util::ThreadGroup threads_;
};

// Runs the router for whole requests, whose connections wait suspended in
// the event loop meanwhile; a call that waits for a person goes on to the
// waiting lane.
class RouterWorkers {
 public:
  RouterWorkers(Router& router, WaitingLane& lane) : router_(router), lane_(lane) {}

  [[nodiscard]] Result<void> start() {
    for (unsigned i = 0; i < kRouterWorkers; ++i) {
      threads_.push_back(TRY(util::OwnedThread::start("api worker", [this](std::stop_token stop) { work(stop); })));
    }
    return {};
  }
  // Suspends the connection until its answer is made; false once the
  // workers have finished, when nobody would answer it.
  bool take(MHD_Connection* connection, Exchange* exchange) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    MHD_suspend_connection(connection);
    waiting_.emplace_back(connection, exchange);
    ready_.notify_one();
    return true;
  }

  // Every connection handed over is resumed or handed on by the time this
  // returns, as the library must have them before it stops: the one being
  // answered with its answer, those still waiting with "stopping".
  void finish() {
    for (util::OwnedThread& thread : threads_) thread.stop_and_join();
    std::lock_guard lock(mutex_);
    finished_ = true;
    for (auto [connection, exchange] : waiting_) {
      exchange->reply = error_reply(kStopping);
      MHD_resume_connection(connection);
    }
    waiting_.clear();
  }

 private:
  void work(const std::stop_token& stop) {
    while (true) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !waiting_.empty(); })) return;
      auto [connection, exchange] = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      Handled outcome = answer_guarded(exchange->request, [&] { return router_.handle(exchange->request); });
      if (auto* call = std::get_if<WaitingCall>(&outcome)) {
        lane_.take(connection, exchange, std::move(*call));
        continue;
      }
      exchange->reply = std::get<Reply>(std::move(outcome));
      // The loop calls on_request again, which queues the reply.
      MHD_resume_connection(connection);
    }
  }

  Router& router_;
  WaitingLane& lane_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::pair<MHD_Connection*, Exchange*>> waiting_;
  bool finished_ = false;
  std::vector<util::OwnedThread> threads_;  // declared last: stopped and joined first
};

std::optional<std::string> header_value(MHD_Connection* connection, std::string_view name) {
  const char* value = nullptr;
  std::size_t size = 0;
  if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name.data(), name.size(), &value, &size) != MHD_YES) {
    return std::nullopt;
  }
  return std::string(value != nullptr ? value : "", value != nullptr ? size : 0);
}

MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
                         std::size_t value_size) {
  auto& query = *static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  query.emplace_back(std::string(key, key_size), value != nullptr ? std::string(value, value_size) : std::string());
  return MHD_YES;
}

Request request_head(MHD_Connection* connection, const char* path, const char* method) {
  Request head;
  head.method = method;
  head.path = path;
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect_query, &head.query);
  head.authorization = header_value(connection, "Authorization");
  head.mcp_session_id = header_value(connection, "Mcp-Session-Id");
  return head;
}

// Content-Length, when the caller gave one (the doorway has checked its form).
std::size_t declared_length(MHD_Connection* connection) {
  auto text = header_value(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
  std::uint64_t length = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), length);
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX));
}

MHD_Result queue_reply(MHD_Connection* connection, const Reply& reply) {
  std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)> response(
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                      MHD_RESPMEM_MUST_COPY),
      &MHD_destroy_response);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response.get(), name.c_str(), value.c_str());
  if (!reply.body.empty()) MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  return MHD_queue_response(connection, static_cast<unsigned>(reply.status), response.get());
}

// Takes each connection from the listening socket and holds it, on an
// event loop of its own, until its head is in: a head the engine refuses
// is answered here, and the library is handed only connections whose
// whole head waits in the socket, looked at but unread. The doorway counts
// the connections open at once, its own and the library's: at the limit
// it takes no more, and the others wait in the listening socket's queue.
class Doorway {
 public:
  Doorway(std::uint16_t port, ArrivalClock& clock) : port_(port), clock_(clock), peeked_(kMaxHeadBytes + 1) {}
  ~Doorway() { stop(); }
  Doorway(const Doorway&) = delete;
  Doorway& operator=(const Doorway&) = delete;

  [[nodiscard]] Result<void> start(util::UniqueFd listening, MHD_Daemon* library) {
    listening_ = std::move(listening);
    library_ = library;
    epoll_ = util::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return fail(Error::last_os());
    wake_ = TRY(util::make_wake_fd());
    TRY(watch(wake_.get(), EPOLLIN));
    TRY(watch(listening_.get(), EPOLLIN));
    thread_ = TRY(util::OwnedThread::start("api doorway", [this](std::stop_token stop) { run(stop); }));
    return {};
  }
  // Before the library stops: it is handed nothing more, and the
  // connections still held here are closed.
  void stop() {
    thread_.stop_and_join();
    for (auto& [fd, arrival] : arriving_) clock_.closed(fd);
    arriving_.clear();
  }
  // The library has closed a connection handed to it: a place is free.
  void left() {
    --open_;
    if (wake_) util::wake(wake_.get());
  }

 private:
  struct Arrival {
    util::UniqueFd socket;
    sockaddr_in peer;
  };
  using Arrivals = std::unordered_map<int, Arrival>;

  Result<void> watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(Error::last_os());
    return {};
  }

  void run(const std::stop_token& stop) {
    std::stop_callback woken(stop, [this] { util::wake(wake_.get()); });
    std::array<epoll_event, 64> events{};
    while (!stop.stop_requested()) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                     refused_by_system_ ? kAcceptRetryMs : -1);
      if (ready == 0) refused_by_system_ = false;
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) {
          util::clear_wake(fd);
          refused_by_system_ = false;
        } else if (fd == listening_.get()) {
          take_waiting();
        } else if (auto found = arriving_.find(fd); found != arriving_.end()) {
          look(found, events[i].events);
        }
      }
      if (!listening_watched_ && !refused_by_system_ && open_ < kMaxConnections) {
        listening_watched_ = watch(listening_.get(), EPOLLIN).has_value();
      }
    }
  }

  // A few at a time, so that the heads of those taken are looked at before
  // a crowd of newer ones makes them the oldest unchecked. At the limit, or
  // when the system refuses, the listening socket is left alone until a
  // connection closes.
  void take_waiting() {
    for (unsigned taken = 0; taken < kAcceptsPerTurn;) {
      if (open_ >= kMaxConnections) break;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (fd < 0) {
        refused_by_system_ = true;
        break;
      }
      util::UniqueFd socket(fd);
      ++taken;
      if (!peer_is_own_user(reinterpret_cast<const sockaddr*>(&peer), size, port_)) continue;
      if (!watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLET)) continue;
      ++open_;
      clock_.opened(fd);
      arriving_.emplace(fd, Arrival{std::move(socket), peer});
    }
    if (open_ < kMaxConnections && !refused_by_system_) return;  // more next turn
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
    listening_watched_ = false;
  }

  // Edge-triggered: called once more bytes have come, or the connection
  // ended (the caller went, or the clock answered and shut it).
  void look(Arrivals::iterator found, std::uint32_t events) {
    const int fd = found->first;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) return drop(found);
    const ssize_t got = ::recv(fd, peeked_.data(), peeked_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) return drop(found);
    const HeadCheck check = check_head(std::string_view(peeked_.data(), static_cast<std::size_t>(got)));
    switch (check.state) {
      case HeadCheck::State::Whole:
        return hand_over(found);
      case HeadCheck::State::Refused:
        // Read first, so that closing sends the answer and an end rather
        // than a reset, unless the caller sends more meanwhile.
        (void)::recv(fd, peeked_.data(), static_cast<std::size_t>(got), MSG_DONTWAIT);
        if (clock_.claim(fd)) answer_and_shut(fd, *check.refusal);
        return drop(found);
      case HeadCheck::State::Incomplete:
        // A caller that has stopped sending never completes it.
        if ((events & EPOLLRDHUP) != 0) drop(found);
        return;
    }
  }

  void drop(Arrivals::iterator found) {
    clock_.closed(found->first);
    arriving_.erase(found);  // closing takes it out of the epoll set
    --open_;
    refused_by_system_ = false;
  }

  // The library times the connection afresh once it starts reading it.
  void hand_over(Arrivals::iterator found) {
    Arrival arrival = std::move(found->second);
    arriving_.erase(found);
    const int fd = arrival.socket.get();
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    const bool answered = !clock_.claim(fd);
    if (answered || MHD_add_connection(library_, arrival.socket.release(), reinterpret_cast<sockaddr*>(&arrival.peer),
                                       sizeof arrival.peer) != MHD_YES) {
      --open_;  // the library closes what it could not take
    }
  }

  std::uint16_t port_;
  ArrivalClock& clock_;
  util::UniqueFd listening_;
  util::UniqueFd epoll_;
  util::UniqueFd wake_;
  MHD_Daemon* library_ = nullptr;
  Arrivals arriving_;
  std::vector<char> peeked_;
  // Connections open here and in the library.
  std::atomic<unsigned> open_ = 0;
  bool listening_watched_ = true;
  bool refused_by_system_ = false;
  util::OwnedThread thread_;  // declared last: stopped and joined first
};

class EngineServer {
 public:
  EngineServer(Router& router, std::uint16_t port, Limits limits)
      : router_(router), clock_(limits), doorway_(port, clock_), workers_(router, lane_), limits_(limits) {}
  ~EngineServer() {
    doorway_.stop();
    workers_.finish();
    lane_.finish();
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Serves on the listening socket, which the server owns from then on.
  [[nodiscard]] Result<void> start(util::UniqueFd listening) {
    TRY(clock_.start());
    TRY(lane_.start());
    TRY(workers_.start());
    // After the request is in, the library's own time-out (of silence)
    // bounds a caller that does not take its answer; before, the clock
    // answers first.
    const auto longest = std::max(limits_.head, limits_.request);
    const auto idle_seconds = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(longest).count() + 2);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
        nullptr, nullptr, &EngineServer::on_request, this, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
        MHD_OPTION_NOTIFY_CONNECTION, &EngineServer::on_connection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &EngineServer::on_completed, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) return fail("the HTTP server could not start");
    return doorway_.start(std::move(listening), daemon_);
  }

 private:
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload, std::size_t* upload_size,
                               void** context) {
    auto& server = *static_cast<EngineServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) return server.begin(connection, url, method, context);
    if (*upload_size > 0) {
      std::string_view data(upload, *upload_size);
      *upload_size = 0;
      return server.take_body(connection, *exchange, data);
    }
    if (exchange->reply) return queue_reply(connection, *exchange->reply);
    return server.hand_to_router(connection, exchange);
  }
  static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
  }
  static void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<EngineServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      server.clock_.handed(socket_of(connection));
    } else {
      server.clock_.closed(socket_of(connection));
      server.doorway_.left();
    }
  }

  // The head is in: a caller without its token, or a body declared too
  // large, is answered before any of the body is read. A caller with its
  // token has the request time for the rest; one asking an open route
  // must have sent all by the head's time.
  MHD_Result begin(MHD_Connection* connection, const char* url, const char* method, void** context) {
    const int fd = socket_of(connection);
    auto exchange = std::make_unique<Exchange>();
    exchange->request = request_head(connection, url, method);
    std::optional<Reply> refused = router_.refuse_caller(exchange->request);
    if (!refused && declared_length(connection) > kMaxBodyBytes) refused = error_reply(kBodyTooLarge);
    if (!refused) {
      if (Router::is_open(exchange->request)) {
        clock_.open_route(fd);
      } else {
        clock_.checked(fd);
      }
    }
    *context = exchange.release();
    if (!refused) return MHD_YES;
    if (!clock_.claim(fd)) return MHD_NO;
    return queue_reply(connection, *refused);
  }

  // The library cannot queue an answer while a body is arriving, so one
  // over the limit is answered on the socket, and the connection closed.
  MHD_Result take_body(MHD_Connection* connection, Exchange& exchange, std::string_view data) {
    if (data.size() > kMaxBodyBytes - exchange.request.body.size()) {
      if (const int fd = socket_of(connection); clock_.claim(fd)) answer_and_shut(fd, kBodyTooLarge);
      return MHD_NO;
    }
    exchange.request.body.append(data);
    return MHD_YES;
  }

  // A request answered from memory is answered here: handing it to a
  // worker would cost more than answering it.
  MHD_Result hand_to_router(MHD_Connection* connection, Exchange* exchange) {
    if (!clock_.claim(socket_of(connection))) return MHD_NO;
    const Request& request = exchange->request;
    if (auto answer = answer_guarded(request, [&] { return router_.answer_from_memory(request); })) {
      return queue_reply(connection, *answer);
    }
    if (!workers_.take(connection, exchange)) return queue_reply(connection, error_reply(kStopping));
    return MHD_YES;
  }

  Router& router_;
  ArrivalClock clock_;
  Doorway doorway_;
  WaitingLane lane_;
  RouterWorkers workers_;
  Limits limits_;
  MHD_Daemon* daemon_ = nullptr;
};

// One engine serves a home: a second one, on another port, would replace
// the token that the first one's callers read. The lock on "engine/api.lock"
// lasts as long as this process (its children do not inherit it); none
// when another engine holds it. The engine's folder is made private first,
// whatever made it before.
Result<std::optional<util::UniqueFd>> claim_engine_home() {
  const std::filesystem::path folder = v0::store::Store::engine_dir();
  TRY_CONTEXT(util::make_private_folder(folder), "cannot prepare " + util::path_text(folder));
  return host::try_lock_file(folder / "api.lock");
}

// Never SO_REUSEPORT: a second engine could then bind the same port and
// take half the connections.
Result<util::UniqueFd> listen_on_engine_port(std::uint16_t port) {
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(Error::last_os());
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail(Error::last_os());
  }
  return socket;
}

}  // namespace

int run_api() {
  std::uint16_t port = v0::engine_port();
  auto token = random_token("", kApiTokenBytes);
  if (!token) return role_error("api", token.error().full_message(), 1);

  auto listening = listen_on_engine_port(port);
  if (!listening) {
    return role_error(
        "api",
        "cannot listen on 127.0.0.1 port " + std::to_string(port) + "; another program (or engine) may be using it.",
        1);
  }
  auto home_lock = claim_engine_home();
  if (!home_lock) return role_error("api", home_lock.error().full_message(), 1);
  if (!*home_lock) {
    return role_error("api",
                      "another engine already serves " + util::path_text(v0::store::Store::home_dir()) +
                          " on another port; end it before starting one more.",
                      1);
  }
  // Only once the home is this engine's: the runs of an engine still
  // serving are that engine's to settle.
  auto tasks = tasks::Tasks::start();
  if (!tasks) return role_error("api", tasks.error().full_message(), 1);
  Router router(*token, v0::store::Store::engine_dir() / "join-tokens.json", std::move(*tasks));
  // Written before the first request is served: an engine that answers its
  // health check has started, and callers that connect meanwhile wait in
  // the listening socket's queue.
  std::filesystem::path token_path = v0::store::Store::token_path();
  if (auto written = util::write_nofollow_atomic(token_path, *token + "\n"); !written) {
    return role_error("api", "cannot write " + util::path_text(token_path) + ": " + written.error().full_message(), 1);
  }
  EngineServer server(router, port, Limits{});
  if (auto started = server.start(std::move(*listening)); !started) {
    return role_error("api", started.error().full_message(), 1);
  }
  // The server's threads serve until the process is stopped.
  while (true) ::pause();
}

}  // namespace corvandel::sidecar
