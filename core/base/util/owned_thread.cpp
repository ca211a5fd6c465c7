/*
 * Joins threads, singly or as a group, and lets waits end early on a stop request. To join
 * everything, the group moves its list out under the mutex and joins with the mutex free, so a
 * long join does not block its other calls. Threads marked as ended are joined under the lock,
 * having almost nothing left to run.
 */
#include "core/base/util/owned_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "core/base/util/fd.h"

namespace corvandel::util {

namespace detail {

void name_this_thread(const std::string& name) {
  constexpr std::size_t kNameBytes = 15;
  std::string kept = name.substr(0, kNameBytes);
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

Error thread_start_error(const std::system_error& error) {
  return Error::os(error.code().value()).context("failed to spawn thread");
}

}  // namespace detail

void OwnedThread::stop_and_join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void ThreadGroup::join_all() {
  // A thread may be started during the joins, so this repeats until a pass finds the list empty.
  while (true) {
    std::list<Member> members;
    {
      std::lock_guard lock(mutex_);
      members.swap(members_);
    }
    if (members.empty()) return;
    for (Member& member : members) member.thread.join();
  }
}

void ThreadGroup::stop_and_join() {
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    members.swap(members_);
  }
  // All are asked before any is joined, so they wind down side by side: three threads needing a
  // second each take about one second, not three.
  for (Member& member : members) member.thread.request_stop();
  for (Member& member : members) member.thread.stop_and_join();
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void ThreadGroup::join_ended_locked() {
  for (auto it = members_.begin(); it != members_.end();) {
    // Pairs with the release store that start's wrapper makes after the body returns.
    if (!it->ended->load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    it->thread.stop_and_join();
    it = members_.erase(it);
  }
}

bool sleep_unless_stopped(const std::stop_token& token, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate stays false so that a spurious wake-up goes back to waiting.
  woken.wait_for(lock, token, duration, [] { return false; });
  return token.stop_requested();
}

Result<bool> wait_ready_or_stop(int fd, short events, const std::stop_token& stop) {
  // Declared before on_stop and so closed after it: the callback's destructor waits for a running
  // call, and no write can reach a closed descriptor.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::last_os().context("Could not make a wake-up descriptor"));
  // Runs at once when the stop came before.
  std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  pollfd watched[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Looked at first, so a stop wins when both descriptors are ready.
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

}  // namespace corvandel::util
