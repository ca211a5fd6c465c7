#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/host/host.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::host {

namespace {

// Each waiter sleeps on its daemon's pidfd and on a pipe that its stop
// writes to. The waiters belong to this process-wide owner, which stops and
// joins them when the process ends; a daemon still running then is
// collected by init after our exit.
class DaemonReaper {
 public:
  static DaemonReaper& instance() {
    static DaemonReaper reaper;
    return reaper;
  }

  void collect(util::Child child) {
    // glibc 2.36 declares pidfd_open without C linkage for C++.
    util::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0)));
    auto wake = util::make_pipe();
    // Without a waiter the daemon is collected once we exit.
    if (!exited || !wake) return;
    (void)waiters_.start("corvandel-reaper", [child = std::move(child), exited = std::move(exited),
                                              wake = std::move(*wake)](std::stop_token token) mutable {
      std::stop_callback on_stop(token, [&wake] { (void)util::write_all(wake.write.get(), "x", 1); });
      pollfd waiting[2] = {{exited.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
      while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
      }
      if (waiting[0].revents != 0) (void)child.wait();
    });
  }

 private:
  util::ThreadGroup waiters_;
};

}  // namespace

void reap_when_exited(util::Child child) { DaemonReaper::instance().collect(std::move(child)); }

}  // namespace corvandel::host
