/*
 * One thread sleeps in epoll_wait for all watched sockets. watch files a call's stop source under
 * a fresh key and hands the socket to epoll; run passes each reported key to hung_up, which stops
 * the call, while dropping the Watch leads to forget. They share calls_ under mutex_.
 */
#include "core/base/util/hang_ups.h"

#include <sys/epoll.h>

#include <cerrno>

#include "core/base/util/wake_fd.h"

namespace corvandel::util {

Result<std::unique_ptr<HangUps>> HangUps::start() {
  auto hangups = std::unique_ptr<HangUps>(new HangUps());
  hangups->epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!hangups->epoll_) return fail(Error::last_os());
  hangups->wake_ = TRY(make_wake_fd());
  epoll_event woken{};
  woken.events = EPOLLIN;
  woken.data.u64 = 0;
  if (::epoll_ctl(hangups->epoll_.get(), EPOLL_CTL_ADD, hangups->wake_.get(), &woken) != 0) {
    return fail(Error::last_os());
  }
  HangUps* self = hangups.get();
  hangups->thread_ = TRY(OwnedThread::start("hang-ups", [self](std::stop_token stop) { self->run(stop); }));
  return hangups;
}

HangUps::~HangUps() {
  thread_.request_stop();
  // The stop request must come before the wake-up, since run looks at it only after epoll_wait
  // returns. wake_ is empty when start failed early.
  if (wake_) wake(wake_.get());
  thread_.join();
}

std::unique_ptr<HangUps::Watch> HangUps::watch(int fd, std::stop_source call, std::uint32_t events) {
  // Held across both steps, so that hung_up cannot look for the key before calls_ holds it.
  std::lock_guard lock(mutex_);
  const std::uint64_t key = next_key_++;
  epoll_event gone{};
  // A hang-up and an error are always reported.
  gone.events = events;
  gone.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &gone) != 0) return std::make_unique<Watch>(nullptr, 0);
  calls_.emplace(key, Watched{fd, std::move(call)});
  return std::make_unique<Watch>(this, key);
}

void HangUps::run(const std::stop_token& stop) {
  epoll_event events[16];
  while (!stop.stop_requested()) {
    const int ready = ::epoll_wait(epoll_.get(), events, 16, -1);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 != 0) hung_up(events[i].data.u64);
    }
  }
}

void HangUps::hung_up(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(key);
  // The watch may have been dropped after epoll_wait had reported it.
  if (found == calls_.end()) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  // Stop callbacks run right here with mutex_ held, so none of them may drop a Watch.
  found->second.call.request_stop();
  calls_.erase(found);
}

void HangUps::forget(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(key);
  if (found == calls_.end()) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  calls_.erase(found);
}

}  // namespace corvandel::util
