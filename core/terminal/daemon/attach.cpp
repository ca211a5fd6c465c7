#include "core/terminal/daemon/attach.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/terminal/daemon/client.h"
#include "core/terminal/daemon/client_frames.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"
#include "core/terminal/daemon/terminal_size.h"

namespace corvandel::daemon::attach {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 150ms;
constexpr auto kResizePoll = 250ms;
constexpr int kMaxFailedAttempts = 20;
constexpr int kMaxLostConnections = 21;
constexpr std::size_t kInputChunk = 4096;
// Where a bridge that cannot know what reached its terminal resumes: the
// session's end.
constexpr std::uint64_t kFromTheEnd = std::numeric_limits<std::uint64_t>::max();

Result<util::UniqueFd> duplicate(int fd) {
  util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(Error::last_os());
  return copy;
}

// Notices share the terminal with raw output, so each stands on its own
// line whatever the cursor's column.
void write_notice(int fd, const std::string& text) {
  std::string line = protocol::notice_line(text);
  (void)util::write_all(fd, line.data(), line.size());
}

std::string exit_notice(const std::optional<std::uint32_t>& code) {
  return "session exited (" + (code ? std::to_string(*code) : std::string("unknown")) + ")";
}

// --- Restoring the terminal when a signal ends the process -------------
//
// Raw mode belongs to the whole process's terminal, so the copy the signal
// handlers restore is process-wide too. Only one RawMode is live at a time.

struct SignalRestore {
  int fd = -1;
  termios saved{};
};
SignalRestore g_signal_restore;
volatile sig_atomic_t g_restore_armed = 0;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void restore_and_reraise(int signal_number) {
  if (g_restore_armed != 0) ::tcsetattr(g_signal_restore.fd, TCSANOW, &g_signal_restore.saved);
  // SA_RESETHAND put the default action back; the signal is delivered again
  // once this handler returns.
  ::raise(signal_number);
}

}  // namespace

struct RawMode::Saved {
  termios mode{};
  struct sigaction previous[std::size(kEndingSignals)]{};
};

std::optional<protocol::Response::Output> read_output_frame(std::string_view frame) {
  constexpr std::string_view kHead = "{\"type\":\"output\",\"seq\":";
  constexpr std::string_view kMiddle = ",\"data\":\"";
  constexpr std::string_view kTail = "\"}\n";
  if (!frame.starts_with(kHead) || !frame.ends_with(kTail)) return std::nullopt;
  frame.remove_prefix(kHead.size());
  frame.remove_suffix(kTail.size());

  std::size_t digits = 0;
  while (digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9') ++digits;
  // JSON numbers have no leading zeros.
  if (digits == 0 || (digits > 1 && frame[0] == '0')) return std::nullopt;
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(frame.data(), frame.data() + digits, seq);
  if (ec != std::errc() || end != frame.data() + digits) return std::nullopt;
  frame.remove_prefix(digits);

  if (!frame.starts_with(kMiddle)) return std::nullopt;
  frame.remove_prefix(kMiddle.size());
  // Base64 text needs no escapes; anything else takes the general reader.
  for (char c : frame) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/' || c == '=';
    if (!plain) return std::nullopt;
  }
  return protocol::Response::Output{seq, std::string(frame)};
}

Result<RawMode> RawMode::enable(int fd) {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(fd, &saved->mode) != 0) return fail(Error::last_os());
  termios raw = saved->mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(Error::last_os());

  g_signal_restore = SignalRestore{fd, saved->mode};
  g_restore_armed = 1;
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &saved->previous[i]);
    // A signal the process was told to ignore stays ignored.
    if (saved->previous[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
  }
  return RawMode(fd, std::move(saved));
}

RawMode::RawMode(int fd, std::unique_ptr<Saved> saved) : fd_(fd), saved_(std::move(saved)) {}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(std::move(other.saved_)) {}

RawMode::~RawMode() {
  if (!saved_) return;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &saved_->previous[i], nullptr);
  }
  g_restore_armed = 0;
  (void)::tcsetattr(fd_, TCSANOW, &saved_->mode);
}

namespace {

// Where the input and resize threads write: a duplicate of the current
// connection's socket, or nothing between connections.
struct ConnectionSlot {
  std::mutex mutex;
  std::condition_variable filled;
  util::UniqueFd writer;
  bool closed = false;

  // Replaces the held descriptor and wakes every waiting sender.
  void fill(util::UniqueFd fd) {
    {
      std::lock_guard lock(mutex);
      if (!closed) writer = std::move(fd);
    }
    filled.notify_all();
  }
  // Empties the slot for good: every sender waiting now or later gives up.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      writer.reset();
    }
    filled.notify_all();
  }
};

// How long a sender waits for a connection before dropping its request.
constexpr std::chrono::milliseconds kSendWait{10000};

// Writes one request through the slot's connection, waiting up to `wait`
// for one (unless the slot is closed); a failed write empties the slot.
// True when the request went out.
bool send_frame(ConnectionSlot& slot, const protocol::Request& request, std::chrono::milliseconds wait = kSendWait) {
  std::unique_lock lock(slot.mutex);
  if (!slot.filled.wait_for(lock, wait, [&] { return slot.writer.valid() || slot.closed; })) return false;
  if (slot.closed) return false;
  if (!client::write_request(slot.writer.get(), request)) {
    slot.writer.reset();
    return false;
  }
  return true;
}

using SlotPtr = std::shared_ptr<ConnectionSlot>;

// Keystrokes go out per read, so each one travels at once in raw mode. The
// thread waits on the tab's input and on a pipe that its stop writes to.
Result<util::OwnedThread> spawn_input(std::string session_id, SlotPtr slot, int in_fd) {
  util::UniqueFd input = TRY(duplicate(in_fd));
  util::Pipe wake = TRY(util::make_pipe());
  return util::OwnedThread::start(
      "corvandel-input", [session_id = std::move(session_id), slot = std::move(slot), input = std::move(input),
                          wake = std::move(wake)](std::stop_token token) {
        std::stop_callback on_stop(token, [&wake] { (void)util::write_all(wake.write.get(), "x", 1); });
        char buffer[kInputChunk];
        for (;;) {
          pollfd waiting[2] = {{input.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
          if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return;
          if (token.stop_requested()) return;
          if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = ::read(input.get(), buffer, sizeof(buffer));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          send_frame(*slot, protocol::Request::Input{session_id, protocol::encode_data(std::string_view(
                                                                     buffer, static_cast<std::size_t>(n)))});
        }
      });
}

// Sends the size twice at first (one row fewer, then the real one) so the
// program redraws even when the tab's size did not change, then follows it.
// A daemon that holds the terminal has done that redraw itself before
// reading any key, so `redraw` is off there: this thread's requests can
// arrive after keys, which must never meet the passing size.
// It writes only while its connection holds the slot: a lost connection
// ends it, and the next one sends the size anew.
Result<util::OwnedThread> spawn_resize(std::string session_id, SlotPtr slot, util::UniqueFd terminal,
                                       TermSize measured, bool redraw) {
  return util::OwnedThread::start(
      "corvandel-resize", [session_id = std::move(session_id), slot = std::move(slot),
                           terminal = std::move(terminal), measured, redraw](std::stop_token token) {
        auto send = [&](TermSize size) {
          return send_frame(*slot, protocol::Request::Resize{session_id, size.cols, size.rows},
                            std::chrono::milliseconds(0));
        };
        if ((redraw && !send(redraw_nudge(measured))) || !send(measured)) return;
        TermSize last = measured;
        while (!util::sleep_unless_stopped(token, kResizePoll)) {
          auto size = terminal_size(terminal.get());
          if (!size) return;
          if (*size != last) {
            if (!send(*size)) return;
            last = *size;
          }
        }
      });
}

// One attached connection; giving it up stops and joins its resize thread.
struct Connection {
  Client client;
  util::OwnedThread resize;

  explicit Connection(Client c) : client(std::move(c)) {}
};

// How one connection's stream ended.
struct Finished {};
struct Lost {};
struct Lagged {
  std::uint64_t next_seq;
};
struct Failed {
  Error error;
};
using StreamEnd = std::variant<Finished, Lost, Lagged, Failed>;

// Where the tab's terminal is a terminal on both sides, the bridge passes
// it to the daemon ("attachTerminal"), which then reads the keys and
// writes the output itself, as the tab's own program would: the bridge
// only carries the size and shows the notices. A daemon that refuses that
// or does not know it gets the plain stream, keys and output in frames,
// for the rest of the run.
class Bridge {
 public:
  Bridge(const DaemonPaths& paths, const std::string& session_id, BridgeIo io)
      : paths_(paths),
        session_id_(session_id),
        io_(io),
        slot_(std::make_shared<ConnectionSlot>()),
        direct_(::isatty(io.in) == 1 && ::isatty(io.out) == 1) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Keystrokes not yet sent go with the bridge.
  ~Bridge() {
    slot_->close();
    input_.stop_and_join();
  }

  Result<void> run() {
    if (!direct_) input_ = TRY(spawn_input(session_id_, slot_, io_.in));
    for (;;) {
      StreamEnd end = attach_and_stream();
      if (std::holds_alternative<Finished>(end)) return {};
      if (auto* lagged = std::get_if<Lagged>(&end)) {
        from_ = lagged->next_seq;
        retries_ = 0;
        continue;
      }
      if (std::holds_alternative<Lost>(end)) {
        retries_ = !direct_ && next_ > from_ ? 0 : retries_ + 1;
        if (retries_ >= kMaxLostConnections) return {};
        std::this_thread::sleep_for(kRetryPause);
        from_ = direct_ ? kFromTheEnd : next_;
        continue;
      }
      if (retries_ >= kMaxFailedAttempts) return fail(std::move(std::get<Failed>(end).error));
      std::this_thread::sleep_for(kRetryPause);
      ++retries_;
    }
  }

 private:
  // The connection is given up before this returns, so no pause keeps it.
  StreamEnd attach_and_stream() {
    auto connection = open_connection();
    if (!connection) return Failed{std::move(connection).error()};
    return stream(*connection);
  }

  Result<Connection> open_connection() {
    if (direct_) {
      if (auto attached = TRY(attach_terminal())) return std::move(*attached);
      direct_ = false;
      input_ = TRY(spawn_input(session_id_, slot_, io_.in));
    }
    return attach_streamed();
  }

  // None when the daemon refused the request or closed the connection on
  // it, as one that does not know it does.
  Result<std::optional<Connection>> attach_terminal() {
    Connection connection(TRY(Client::connect(paths_)));
    const int terminal[] = {io_.in, io_.out};
    TRY(connection.client.send(protocol::Request::AttachTerminal{session_id_, from_}, terminal));
    auto reply = connection.client.receive();
    if (!reply || !*reply) return std::optional<Connection>();
    auto* attached = (*reply)->get<protocol::Response::Attached>();
    if (attached == nullptr) return std::optional<Connection>();
    // The daemon wrote any gap notice itself, ahead of the replay. Output
    // since the last attach counts as progress.
    if (attached->replay_end > seen_end_) {
      seen_end_ = attached->replay_end;
      retries_ = 0;
    }
    TRY(start_sending(connection));
    return std::optional<Connection>(std::move(connection));
  }

  Result<Connection> attach_streamed() {
    Connection connection(TRY(Client::connect(paths_)));
    TRY(connection.client.send(protocol::Request::Attach{session_id_, from_}));
    auto reply = TRY(connection.client.receive());
    if (!reply) return fail("daemon closed the connection");
    auto* attached = std::get_if<protocol::Response::Attached>(&reply->value);
    if (attached == nullptr) return fail(client::unexpected(std::move(*reply)));
    if (attached->gap) write_notice(io_.err, protocol::gap_notice(*attached->gap));
    TRY(start_sending(connection));
    next_ = from_;
    return connection;
  }

  Result<void> start_sending(Connection& connection) {
    slot_->fill(TRY(duplicate(connection.client.writer_fd())));
    connection.resize = start_resize_thread();
    return {};
  }

  // A tab whose size cannot be read, or a thread that cannot start, just
  // leaves this connection without size updates.
  util::OwnedThread start_resize_thread() {
    for (int fd : {io_.in, io_.out}) {
      auto size = terminal_size(fd);
      if (!size) continue;
      auto terminal = duplicate(fd);
      if (!terminal) return {};
      auto thread = spawn_resize(session_id_, slot_, std::move(*terminal), *size, !direct_);
      return thread ? std::move(*thread) : util::OwnedThread();
    }
    return {};
  }

  // As Client::receive, with the daemon's own "output" frames read apart.
  static std::optional<protocol::Response> next_reply(Connection& connection) {
    auto frame = connection.client.receive_frame();
    if (!frame || !*frame) return std::nullopt;
    if (auto output = read_output_frame(**frame)) return protocol::Response(std::move(*output));
    auto reply = protocol::Response::decode(**frame);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  StreamEnd stream(Connection& connection) {
    for (;;) {
      auto next = next_reply(connection);
      if (!next) return Lost{};  // a read error, a frame that does not decode, or the end
      protocol::Response& reply = *next;
      if (auto* output = std::get_if<protocol::Response::Output>(&reply.value)) {
        auto bytes = protocol::decode_data(output->data);
        if (!bytes) return Failed{std::move(bytes).error()};
        auto written = util::write_all(io_.out, bytes->data(), bytes->size());
        if (!written) return Failed{std::move(written).error()};
        next_ = output->seq + bytes->size();
      } else if (reply.get<protocol::Response::Limit>() || reply.get<protocol::Response::Live>()) {
        continue;
      } else if (auto* error = reply.get<protocol::Response::Error>()) {
        write_notice(io_.err, error->message);
      } else if (auto* exited = reply.get<protocol::Response::Exited>()) {
        write_notice(io_.err, exit_notice(exited->code));
        return Finished{};
      } else if (reply.get<protocol::Response::Ok>()) {
        return Finished{};
      } else if (auto* lagged = reply.get<protocol::Response::Lagged>()) {
        return Lagged{lagged->next_seq};
      } else {
        return Failed{client::unexpected(std::move(reply))};
      }
    }
  }

  const DaemonPaths& paths_;
  const std::string& session_id_;
  BridgeIo io_;
  SlotPtr slot_;
  bool direct_;
  std::uint64_t from_ = 0;
  std::uint64_t next_ = 0;
  // The session's end at the latest attach that passed the terminal.
  std::uint64_t seen_end_ = 0;
  int retries_ = 0;
  util::OwnedThread input_;
};

}  // namespace

Result<void> run(const DaemonPaths& paths, const std::string& session_id, BridgeIo io) {
  // A daemon or reader that has gone must show as a failed write, not end
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<RawMode> raw;
  if (::isatty(io.in)) raw.emplace(TRY(RawMode::enable(io.in)));
  return Bridge(paths, session_id, io).run();
}

}  // namespace corvandel::daemon::attach
