#include "src/terminals/session.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "core/agents/limits/limits.h"
#include "core/base/util/uuid.h"
#include "core/spend/limit_history/limit_history.h"
#include "src/applog/applog.h"
#include "src/daemon/bridge.h"
#include "src/state/window_registry.h"
#include "src/terminals/input_channel.h"

namespace corvandel::terminals {

namespace {

using Failure = tl::unexpected<std::string>;

// One wake of the main thread reads at most this much, sent as one chunk,
// so that a flood costs few events and still leaves the thread free for
// the rest of its work between them. Larger chunks cost more than they
// save: the allocator hands their memory back and faults it in anew.
constexpr std::size_t kReadSize = 16384;
// A read this much shorter than the terminal's own buffer (4 KiB) most
// likely took all there was: a key's echo needs no second read.
constexpr std::size_t kShortRead = 2048;
constexpr std::chrono::milliseconds kExitPoll{50};
constexpr std::chrono::milliseconds kDrainLimit{500};

std::string uuid_text(const std::string& text) {
  auto parsed = util::Uuid::parse(text);
  return parsed ? parsed->to_string() : util::Uuid{}.to_string();
}

std::string pid_text() { return std::to_string(::getpid()); }

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  return *value;
}

// A tab's output. The main thread reads it as it comes, so that a key's
// echo reaches the window without first waking a thread of its own; once
// the bridge has exited, the exit waiter reads the rest itself, whether
// the main thread is free or not. Reads take turns under one lock, so
// chunks go out in the order they were read.
class TabOutput {
 public:
  struct Tab {
    std::string session_id;
    std::filesystem::path cwd;
    std::optional<limits::LimitDetector> detector;
    bool managed = false;
    std::optional<std::uint32_t> worker_pid;
    std::shared_ptr<PtyOutputControl> control;
    EventSink sink;
  };

  TabOutput(Tab tab, terminal::PtyReader output) : tab_(std::move(tab)), output_(std::move(output)) {}

  // The output, watched by the main thread from now on.
  static std::shared_ptr<TabOutput> watched(Tab tab, terminal::PtyReader output, shell::MainThread& main_thread) {
    auto shared = std::make_shared<TabOutput>(std::move(tab), std::move(output));
    std::weak_ptr<TabOutput> weak = shared;
    std::unique_ptr<shell::Watch> watch = main_thread.watch_readable(shared->output_.raw_fd(), [weak] {
      std::shared_ptr<TabOutput> held = weak.lock();
      if (!held) return false;
      std::lock_guard lock(held->mutex_);
      return held->read_locked().has_value();
    });
    std::lock_guard lock(shared->mutex_);
    shared->watch_ = std::move(watch);
    return shared;
  }

  // The exit waiter's: reads up to the end of the output for at most
  // `limit`; no read follows. True when the end came in time.
  bool drain(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
      std::optional<std::size_t> read;
      {
        std::lock_guard lock(mutex_);
        read = read_locked();
      }
      ended = !read;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ended || left.count() <= 0) break;
      if (*read > 0) continue;
      pollfd waiting{output_.raw_fd(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    std::unique_ptr<shell::Watch> watch;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      watch = std::move(watch_);
    }
    return ended;
  }

 private:
  // Reads what is there without waiting, up to the buffer's size, and sends
  // it as one chunk. How many bytes (0: none were there); none once the
  // output has ended or the tab has finished.
  std::optional<std::size_t> read_locked() {
    if (ended_) return std::nullopt;
    std::size_t filled = 0;
    Gathered gathered = gather_locked(filled);
    const bool delivered = filled == 0 || send_locked(filled);
    if (gathered == Gathered::End && tab_.managed) {
      applog::write("corvandel attach reader EOF worker-pid=" + worker() + " bytes=" + std::to_string(total_));
    }
    if (gathered != Gathered::Some || !delivered) {
      ended_ = true;
      return std::nullopt;
    }
    return filled;
  }

  // How the reads of one turn stopped: with all there was (or a full
  // buffer), at the end of the output, or on a failure.
  enum class Gathered { Some, End, Failed };

  Gathered gather_locked(std::size_t& filled) {
    while (filled < buffer_.size()) {
      Result<std::optional<std::size_t>> read = output_.read_now(std::span(buffer_).subspan(filled));
      if (!read) {
        log_failure(read.error(), total_ + filled);
        return Gathered::Failed;
      }
      if (!*read) return Gathered::Some;
      if (**read == 0) return Gathered::End;
      filled += **read;
      if (**read < kShortRead) return Gathered::Some;
    }
    return Gathered::Some;
  }

  // False once the tab has finished.
  bool send_locked(std::size_t filled) {
    if (tab_.managed && total_ == 0) {
      applog::write("corvandel attach first output worker-pid=" + worker() + " bytes=" + std::to_string(filled));
    }
    total_ = total_ > std::numeric_limits<std::uint64_t>::max() - filled ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total_ + filled;
    return forward(std::string(buffer_.data(), filled));
  }

  // False once the tab has finished.
  bool forward(std::string chunk) {
    bool delivered = tab_.control->deliver([&] { tab_.sink(TerminalOutput{tab_.session_id, chunk}); });
    if (!delivered || !tab_.detector) return delivered;
    std::optional<limits::LimitEvent> limit = tab_.detector->feed(chunk);
    if (!limit) return true;
    // A tab backed by a daemon session leaves the record to that session,
    // which watches the same output: one limit, one record.
    if (!tab_.managed) {
      if (auto recorded = limit_history::record(tab_.cwd, tab_.session_id, *limit); !recorded) {
        applog::write("could not persist limit history: " + recorded.error().full_message());
      }
    }
    return tab_.control->deliver([&] { tab_.sink(AgentLimit{tab_.session_id, *limit}); });
  }

  void log_failure(const Error& error, std::uint64_t bytes) const {
    if (!tab_.managed) return;
    const IoError* io = error.io_error();
    std::optional<std::uint64_t> os_code;
    if (io && io->os_code) os_code = static_cast<std::uint64_t>(*io->os_code);
    applog::write("corvandel attach reader failed worker-pid=" + worker() + " bytes=" + std::to_string(bytes) +
                  " category=" + std::string(io_kind_name(io ? io->kind : IoKind::Other)) +
                  " os-code=" + optional_number(os_code));
  }

  std::string worker() const { return optional_number(widen(tab_.worker_pid)); }

  Tab tab_;
  std::mutex mutex_;
  terminal::PtyReader output_;
  std::array<char, kReadSize> buffer_{};
  std::uint64_t total_ = 0;
  bool ended_ = false;
  std::unique_ptr<shell::Watch> watch_;
};

// The exit waiter's own data.
struct ExitWaiter {
  std::string session_id;
  std::optional<std::string> daemon_session_id;
  std::optional<std::string> binding_token;
  std::optional<std::uint32_t> worker_pid;
  std::shared_ptr<terminal::PtyChild> child;
  std::shared_ptr<PtyOutputControl> control;
  EventSink sink;
  std::shared_ptr<state::Completion> completion;
  std::shared_ptr<TabOutput> output;

  void run() {
    state::Completion::Outcome local = wait_local();
    const std::uint32_t* local_code = std::get_if<std::uint32_t>(&local);
    TerminalExit exit{session_id, local_code ? std::optional(*local_code) : std::nullopt, false, std::nullopt};
    if (daemon_session_id) {
      desktop_daemon::ManagedExit managed = desktop_daemon::managed_exit(*daemon_session_id);
      exit.code = managed.code;
      exit.detached = managed.detached;
      applog::write("corvandel attach ended worker-pid=" + optional_number(widen(worker_pid)) +
                    " worker-exit=" + optional_number(widen(exit_code(local))) +
                    " wait-failed=" + (local_code ? "false" : "true") +
                    " provider-exit=" + optional_number(widen(exit.code)) +
                    " detached=" + (exit.detached ? "true" : "false"));
    }
    if (binding_token && local_code && !exit.detached) exit.close_binding = binding_token;
    control->finish(output->drain(kDrainLimit), sink, std::move(exit));
    completion->finish(std::move(local));
  }

  static std::optional<std::uint32_t> exit_code(const state::Completion::Outcome& outcome) {
    if (const auto* code = std::get_if<std::uint32_t>(&outcome)) return *code;
    return std::nullopt;
  }

  state::Completion::Outcome wait_local() const {
    while (true) {
      Result<std::optional<std::uint32_t>> polled = child->try_wait();
      if (!polled) return polled.error().message();
      if (*polled) return **polled;
      std::this_thread::sleep_for(kExitPoll);
    }
  }
};

void write_input(InputChannel::Receiver input, terminal::PtyWriter writer) {
  while (std::optional<std::string> chunk = input.receive()) {
    if (!writer.write_all(*chunk) || !writer.flush()) return;
  }
}

// A bridge that must not run on: stopped with its terminal, then reaped.
void discard(terminal::PtyProcess process) {
  std::shared_ptr<terminal::PtyChild> child = process.child;
  { terminal::PtyProcess dropped = std::move(process); }
  if (child) (void)child->wait();  // Reaping only; how it ended is of no use here.
}

}  // namespace

bool PtyOutputControl::deliver(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  step();
  return true;
}

void PtyOutputControl::finish(bool drained, const EventSink& sink, TerminalExit exit) {
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (!drained) sink(TerminalOutput{exit.session_id, std::string(drain_notice())});
  sink(exit);
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

tl::expected<void, std::string> start_session(const state::LaunchReservation& reservation, TabStart start) {
  const std::shared_ptr<state::TerminalManager>& manager = reservation.terminals();
  std::optional<std::uint32_t> worker_pid = start.process.child ? start.process.child->process_id() : std::nullopt;
  if (start.daemon_session_id) {
    applog::write("corvandel attach spawned desktop-pid=" + pid_text() +
                  " worker-pid=" + optional_number(widen(worker_pid)) + " terminal=" + uuid_text(reservation.id()) +
                  " managed=" + uuid_text(*start.daemon_session_id));
  }
  if (start.output.raw_fd() < 0 || !start.main_thread) {
    discard(std::move(start.process));
    return Failure("Could not prepare PTY output: the terminal has no descriptor to watch");
  }
  auto [input, input_end] = InputChannel::create(
      [writer = start.process.writer](std::string_view bytes) -> std::optional<std::size_t> {
        Result<std::size_t> written = writer.write_now(bytes);
        return written ? std::optional(*written) : std::nullopt;
      });
  auto writer_started = manager->tab_threads()->start(
      "pty-input", [input_end = std::move(input_end), writer = start.process.writer]() mutable {
        write_input(std::move(input_end), std::move(writer));
      });
  if (!writer_started) {
    discard(std::move(start.process));
    return Failure(writer_started.error().message());
  }
  auto completion = std::make_shared<state::Completion>();
  std::shared_ptr<terminal::PtyChild> child = start.process.child;
  const std::optional<model::AgentName>& agent = reservation.target().agent_name();
  auto registered = manager->register_session(
      reservation.id(), state::PtySession{std::move(input), start.binding, start.daemon_session_id,
                                          std::move(start.process), completion, agent, start.forget_when_closed});
  if (!registered) {
    if (child) (void)child->wait();  // Reaping only: the dropped session stopped it.
    return registered;
  }

  auto control = std::make_shared<PtyOutputControl>();
  TabOutput::Tab tab{reservation.id(), reservation.cwd(), std::nullopt, start.daemon_session_id.has_value(),
                     worker_pid,       control,           start.sink};
  if (agent) tab.detector.emplace(*agent);
  std::shared_ptr<TabOutput> output = TabOutput::watched(std::move(tab), std::move(start.output), *start.main_thread);
  ExitWaiter waiter{reservation.id(), start.daemon_session_id, start.binding_token, worker_pid, child,
                    control,          start.sink,              completion,          output};
  auto waiter_started = manager->tab_threads()->start("pty-exit", [waiter = std::move(waiter)]() mutable { waiter.run(); });
  if (!waiter_started) {
    applog::write("could not start terminal exit waiter: " + waiter_started.error().full_message());
    control->finish(output->drain(std::chrono::milliseconds(0)), start.sink,
                    TerminalExit{reservation.id(), std::nullopt, false, std::nullopt});
    completion->finish(waiter_started.error().message());
  }
  return {};
}

}  // namespace corvandel::terminals
