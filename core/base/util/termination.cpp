#include "core/base/util/termination.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::util {

namespace {

constexpr std::array<int, 2> kTerminationSignals = {SIGTERM, SIGINT};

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

void set_default_actions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminationSignals) (void)::sigaction(signal, &action, nullptr);
}

}  // namespace

struct TerminationWatch::State {
  Pipe wake;
  std::array<struct sigaction, kTerminationSignals.size()> saved{};
  std::size_t installed = 0;
  OwnedThread thread;

  ~State() {
    while (installed > 0) {
      --installed;
      (void)::sigaction(kTerminationSignals[installed], &saved[installed], nullptr);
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
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    // Calls blocked elsewhere in the process carry on as before.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, &state->saved[state->installed]) != 0) {
      return fail(Error::last_os().context("could not take over the termination signals"));
    }
    ++state->installed;
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminationWatch::~TerminationWatch() = default;

}  // namespace corvandel::util
