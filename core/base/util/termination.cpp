#include "core/base/util/termination.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::util {

namespace {

// SIGHUP too: a logout or a closed terminal asks as politely as kill does.
constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Process-wide by nature, as signal actions are.
std::atomic<bool> g_watched{false};
std::atomic<int> g_wake_fd{-1};

// Async-signal-safe: one byte into the watch's pipe, errno kept.
void on_termination(int signal) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// Only the signals the watch took over: an ignored one stays ignored.
void set_default_actions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == on_termination) {
      (void)::sigaction(signal, &action, nullptr);
    }
  }
}

}  // namespace

struct TerminationWatch::State {
  Pipe wake;
  // The signals taken over, with the actions they had.
  std::vector<std::pair<int, struct sigaction>> saved;
  OwnedThread thread;

  ~State() {
    for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) {
      (void)::sigaction(entry->first, &entry->second, nullptr);
    }
    g_wake_fd.store(-1);
    thread.stop_and_join();
    g_watched.store(false);
  }
};

Result<std::unique_ptr<TerminationWatch>> TerminationWatch::start(std::function<void()> on_signal) {
  bool unwatched = false;
  if (!g_watched.compare_exchange_strong(unwatched, true)) return fail("termination signals are watched already");
  // From here on the state's end undoes whatever was done.
  auto state = std::make_unique<State>();
  state->wake = TRY(make_pipe());
  // A burst of signals never blocks the handler on a full pipe.
  TRY(set_nonblocking(state->wake.write.get()));
  g_wake_fd.store(state->wake.write.get());
  state->thread = TRY(OwnedThread::start(
      "corvandel-signal", [fd = state->wake.read.get(), on_signal = std::move(on_signal)](std::stop_token stop) {
        Result<bool> woken = wait_ready_or_stop(fd, POLLIN, stop);
        if (!woken || !*woken) return;
        set_default_actions();
        on_signal();
      }));
  for (int signal : kTerminationSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) {
      return fail(Error::last_os().context("could not take over the termination signals"));
    }
    // A process started to ignore a signal (nohup) goes on ignoring it.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    // Calls blocked elsewhere in the process carry on as before.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) {
      return fail(Error::last_os().context("could not take over the termination signals"));
    }
    state->saved.emplace_back(signal, previous);
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminationWatch::~TerminationWatch() = default;

}  // namespace corvandel::util
