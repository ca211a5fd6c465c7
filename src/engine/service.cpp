#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/control/control/control.h"
#include "src/applog/applog.h"
#include "src/engine/engine.h"
#include "src/engine_wire/wire.h"

namespace corvandel::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using StartOutcome = tl::expected<void, std::string>;
using Failure = tl::unexpected<std::string>;

namespace {

constexpr std::chrono::seconds kHealthTimeout{2};
constexpr std::chrono::milliseconds kPollPause{150};

std::string port_taken(std::uint16_t port) {
  return "Another program is using port " + std::to_string(port) + ", so Corvandel cannot start. Close it, then try again.";
}

std::string engine_silent(std::uint16_t port) {
  return "Corvandel's engine on port " + std::to_string(port) +
         " does not answer (it may be stopped), so Corvandel cannot start. End it, then try again.";
}

std::string started_engine_silent(pid_t engine, std::uint16_t port, std::chrono::milliseconds limit) {
  return "Corvandel's engine (process " + std::to_string(engine) + ") has not answered on port " +
         std::to_string(port) + " in the " + std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
         " s since it started. Try again; if it still does not answer, end it.";
}

// A read or write that waited its whole time-out.
bool timed_out(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && (io->os_code == EAGAIN || io->os_code == EWOULDBLOCK || io->os_code == ETIMEDOUT);
}

// An installed program (one in a "bin" folder) misses a part of itself;
// one run from a build folder finds its engine beside it or through
// CORVANDEL_CLI, and is told both, with the path it looked at.
std::string missing_engine(const fs::path& cli) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && self.parent_path().filename() == "bin") {
    applog::write("workspace engine: " + util::path_text(cli) + " is missing");
    return kMissingSidecar;
  }
  return "Corvandel's engine is not at " + util::path_text(cli) +
         ". Build corvandel beside this program, or set CORVANDEL_CLI to the engine's absolute path.";
}

bool healthy(const wire::Reply& reply) {
  if (reply.status != 200 || !reply.body.is_object()) return false;
  auto ok = reply.body.find("ok");
  return ok != reply.body.end() && ok->is_boolean() && ok->get<bool>();
}

// The end of the engine's standard error, read on a thread of its own for
// as long as the engine lives (so that it never blocks on a full pipe):
// an engine that stops before it answers says why there, with the file and
// the cause (a full disk, say), where a retry would not help.
class ErrorTail {
 public:
  static constexpr std::size_t kKept = 4096;
  // What an exited engine wrote is in the pipe already; a process it left
  // behind may keep the pipe open, so the end is not waited for longer.
  static constexpr std::chrono::seconds kEndWait{1};

  static std::shared_ptr<ErrorTail> start(util::UniqueFd read_end) {
    auto tail = std::make_shared<ErrorTail>();
    auto wake = util::make_pipe();
    if (!wake) return tail;
    auto reader = util::OwnedThread::start(
        "engine-stderr", [tail = tail.get(), fd = std::move(read_end), wake = std::move(*wake)](std::stop_token stop) {
          // Dropping the tail stops the reader even while a process the
          // engine left behind keeps the pipe open.
          std::stop_callback woken(stop, [&wake] { (void)::write(wake.write.get(), "x", 1); });
          tail->read_until_end(fd.get(), wake.read.get());
        });
    if (reader) tail->reader_ = std::move(*reader);
    return tail;
  }

  // The last line an exited engine wrote.
  std::string last_line() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait_for(lock, kEndWait, [this] { return ended_; });
    std::string_view text = util::trim(kept_);
    const std::size_t cut = text.rfind('\n');
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
  }

 private:
  void read_until_end(int fd, int wake) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    char chunk[1024];
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    end();
  }

  void keep(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    kept_.append(bytes);
    if (kept_.size() > kKept) kept_.erase(0, kept_.size() - kKept);
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::string kept_;
  bool ended_ = false;
  util::OwnedThread reader_;
};

}  // namespace

Probe probe(std::uint16_t port) {
  auto stream = wire::connect(port);
  if (!stream) return stream.error() == wire::ConnectFailure::Foreign ? Probe::Answered : Probe::Closed;
  auto reply = wire::converse(std::move(*stream), wire::request_bytes("GET", "/v0/health", port, std::nullopt, std::nullopt),
                              wire::Wait{kHealthTimeout});
  if (!reply) return timed_out(reply.error()) ? Probe::Silent : Probe::Answered;
  std::optional<wire::Reply> parsed = wire::parse_reply(*reply);
  return parsed && healthy(*parsed) ? Probe::Healthy : Probe::Answered;
}

struct EngineService::Slot {
  explicit Slot(StartLimits limits) : limits(limits) {}

  const StartLimits limits;
  std::mutex mutex;
  // The engine this process started; only ever signalled by shutdown.
  std::optional<util::Child> child;
  Clock::time_point child_started;
  // Its standard error; after the child, which must end first.
  std::shared_ptr<ErrorTail> errors;

  // Shutdown's mark, kept apart from the slot's lock so that a waiting
  // ensure, which holds that lock, sees it between its pauses.
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stopping = false;

  void stop() {
    {
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    stop_changed.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(stop_mutex);
    return stopping;
  }
  // False when shutdown came first.
  bool pause(std::chrono::milliseconds length) {
    std::unique_lock lock(stop_mutex);
    return !stop_changed.wait_for(lock, length, [this] { return stopping; });
  }

  // A child that is gone, or whose state cannot be read, counts as gone.
  bool child_running() {
    if (!child) return false;
    auto state = child->try_wait();
    return state && !*state;
  }
};

namespace {

using Slot = EngineService::Slot;

StartOutcome start_engine(Slot& slot, std::uint16_t port) {
  if (slot.stopped()) return Failure(kCouldNotStart);
  fs::path cli = control::cli_binary();
  std::error_code error;
  if (!cli.is_absolute() || !fs::is_regular_file(cli, error)) return Failure(missing_engine(cli));
  util::Command command(cli.string());
  command.arg("api")
      .env("CORVANDEL_API_PORT", std::to_string(port))
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Piped)
      .end_with_parent();
  auto child = util::spawn(command);
  if (!child) return Failure(kCouldNotStart);
  // An exited child that was here goes without a signal.
  slot.errors = ErrorTail::start(std::move(child->stderr_pipe()));
  slot.child = std::move(*child);
  slot.child_started = Clock::now();
  return {};
}

// Polls every 150 ms: until health, the child's exit or shutdown; while no
// child of ours runs, for the others' limit at most. `last` is the outcome
// of the probe before.
StartOutcome wait_for_health(Slot& slot, std::uint16_t port, Probe last) {
  const Clock::time_point deadline = Clock::now() + slot.limits.others;
  while (slot.pause(kPollPause)) {
    last = probe(port);
    if (last == Probe::Healthy) return {};
    if (slot.child && !slot.child_running()) {
      slot.child.reset();
      const std::string reason = slot.errors ? slot.errors->last_line() : std::string();
      if (!reason.empty()) return Failure("Corvandel could not start on this computer: " + reason);
      break;
    }
    if (!slot.child) {
      if (Clock::now() >= deadline) break;
    } else if (Clock::now() >= slot.child_started + slot.limits.own) {
      return Failure(started_engine_silent(slot.child->id(), port, slot.limits.own));
    }
  }
  if (last == Probe::Answered) return Failure(port_taken(port));
  if (last == Probe::Silent) return Failure(engine_silent(port));
  return Failure(kCouldNotStart);
}

StartOutcome start_and_wait(Slot& slot, std::uint16_t port) {
  std::lock_guard lock(slot.mutex);
  Probe seen = probe(port);
  if (seen == Probe::Healthy) return {};
  // A child of ours still starting, or something else on the port, is
  // waited for; only a closed port with no live child of ours starts one.
  if (!slot.child_running() && seen == Probe::Closed) {
    if (auto started = start_engine(slot, port); !started) return started;
  }
  return wait_for_health(slot, port, seen);
}

StartOutcome ensure_in(Slot& slot, std::uint16_t port) {
  // A healthy engine answers without waiting for another caller.
  if (probe(port) == Probe::Healthy) return {};
  StartOutcome outcome = start_and_wait(slot, port);
  if (!outcome) applog::write("workspace engine: " + outcome.error());
  return outcome;
}

}  // namespace

EngineService::EngineService(StartLimits limits) : slot_(std::make_shared<Slot>(limits)) {}

EngineService::~EngineService() { shutdown(); }

StartOutcome EngineService::ensure(std::uint16_t port) const { return ensure_in(*slot_, port); }

Result<void> EngineService::start_in_background() {
  starter_ = TRY(util::OwnedThread::start("engine-start", [slot = slot_](std::stop_token stop) {
    std::stop_callback interrupt(stop, [&slot] { slot->stop(); });
    (void)ensure_in(*slot, engine_port());
  }));
  return {};
}

void EngineService::shutdown() {
  slot_->stop();
  std::optional<util::Child> child;
  {
    std::lock_guard lock(slot_->mutex);
    child = std::exchange(slot_->child, std::nullopt);
  }
  if (child) {
    (void)child->kill();
    (void)child->wait();
  }
  starter_.stop_and_join();
  std::lock_guard lock(slot_->mutex);
  slot_->errors.reset();
}

}  // namespace corvandel::engine
