#include "src/terminals/session.h"

#include <unistd.h>

#include <array>
#include <limits>
#include <thread>
#include <utility>

#include "core/agents/limits/limits.h"
#include "core/base/util/uuid.h"
#include "core/spend/limit_history/limit_history.h"
#include "core/terminal/terminal/cancellable_reader.h"
#include "src/applog/applog.h"
#include "src/daemon/bridge.h"
#include "src/state/window_registry.h"
#include "src/terminals/input_channel.h"

namespace corvandel::terminals {

namespace {

using Failure = tl::unexpected<std::string>;

constexpr std::size_t kReadSize = 16384;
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

// The reader's own data.
struct Reader {
  std::string session_id;
  std::filesystem::path cwd;
  std::optional<limits::LimitDetector> detector;
  terminal::CancellablePtyReader output;
  bool managed = false;
  std::optional<std::uint32_t> worker_pid;
  std::shared_ptr<PtyOutputControl> control;
  EventSink sink;
  std::shared_ptr<EndSignal> end;

  void run() {
    std::array<char, kReadSize> buffer{};
    std::uint64_t total = 0;
    while (true) {
      Result<std::size_t> read = output.read(buffer);
      if (!read) {
        log_failure(read.error(), total);
        break;
      }
      if (*read == 0) {
        if (managed) applog::write("corvandel attach reader EOF worker-pid=" + worker() + " bytes=" + std::to_string(total));
        break;
      }
      if (managed && total == 0) {
        applog::write("corvandel attach first output worker-pid=" + worker() + " bytes=" + std::to_string(*read));
      }
      total = total > std::numeric_limits<std::uint64_t>::max() - *read ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + *read;
      if (!forward(std::string(buffer.data(), *read))) break;
    }
    end->send();
  }

  // False once the tab has finished.
  bool forward(std::string chunk) {
    bool delivered = control->deliver([&] { sink(TerminalOutput{session_id, chunk}); });
    if (!delivered || !detector) return delivered;
    std::optional<limits::LimitEvent> limit = detector->feed(chunk);
    if (!limit) return true;
    // A tab backed by a daemon session leaves the record to that session,
    // which watches the same output: one limit, one record.
    if (!managed) {
      if (auto recorded = limit_history::record(cwd, session_id, *limit); !recorded) {
        applog::write("could not persist limit history: " + recorded.error().full_message());
      }
    }
    return control->deliver([&] { sink(AgentLimit{session_id, *limit}); });
  }

  void log_failure(const Error& error, std::uint64_t total) const {
    if (!managed) return;
    const IoError* io = error.io_error();
    std::optional<std::uint64_t> os_code;
    if (io && io->os_code) os_code = static_cast<std::uint64_t>(*io->os_code);
    applog::write("corvandel attach reader failed worker-pid=" + worker() + " bytes=" + std::to_string(total) +
                  " category=" + std::string(io_kind_name(io ? io->kind : IoKind::Other)) +
                  " os-code=" + optional_number(os_code));
  }

  std::string worker() const { return optional_number(widen(worker_pid)); }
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
  std::shared_ptr<EndSignal> reader_end;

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
    control->finish(*reader_end, kDrainLimit, sink, std::move(exit));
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

bool EndSignal::wait_for(std::chrono::milliseconds limit) {
  if (arrived_.wait_for(limit) != std::future_status::ready) return false;
  try {
    arrived_.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

bool PtyOutputControl::deliver(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  step();
  return true;
}

bool PtyOutputControl::finish(EndSignal& reader_end, std::chrono::milliseconds limit, const EventSink& sink,
                              TerminalExit exit) {
  bool in_time = reader_end.wait_for(limit);
  cancel_->store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (!in_time) sink(TerminalOutput{exit.session_id, std::string(drain_notice())});
  sink(exit);
  return in_time;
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
  auto control = std::make_shared<PtyOutputControl>();
  auto output = terminal::CancellablePtyReader::create(std::move(start.output), start.process.master,
                                                       control->cancel_flag());
  if (!output) {
    discard(std::move(start.process));
    return Failure("Could not prepare PTY output: " + output.error().full_message());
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
                                          std::move(start.process), completion, agent});
  if (!registered) {
    if (child) (void)child->wait();  // Reaping only: the dropped session stopped it.
    return registered;
  }

  auto reader_end = std::make_shared<EndSignal>();
  Reader reader{reservation.id(),  reservation.cwd(), std::nullopt, std::move(*output), start.daemon_session_id.has_value(),
                worker_pid,        control,           start.sink,   reader_end};
  if (agent) reader.detector.emplace(*agent);
  ExitWaiter waiter{reservation.id(), start.daemon_session_id, start.binding_token, worker_pid, child,
                    control,          start.sink,              completion,          reader_end};
  auto reader_started = manager->tab_threads()->start("pty-output", [reader = std::move(reader)]() mutable { reader.run(); });
  if (!reader_started) {
    // Without a reader the waiter's drain wait simply runs out.
    applog::write("could not start terminal reader: " + reader_started.error().full_message());
  }
  auto waiter_started = manager->tab_threads()->start("pty-exit", [waiter = std::move(waiter)]() mutable { waiter.run(); });
  if (!waiter_started) {
    applog::write("could not start terminal exit waiter: " + waiter_started.error().full_message());
    control->finish(*reader_end, std::chrono::milliseconds(0), start.sink,
                    TerminalExit{reservation.id(), std::nullopt, false, std::nullopt});
    completion->finish(waiter_started.error().message());
  }
  return {};
}

}  // namespace corvandel::terminals
