#include "core/base/util/owned_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <string>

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

void ThreadGroup::stop_and_join() {
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    members.swap(members_);
  }
  for (Member& member : members) member.thread.request_stop();
  for (Member& member : members) member.thread.stop_and_join();
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void ThreadGroup::join_ended_locked() {
  for (auto it = members_.begin(); it != members_.end();) {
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
  woken.wait_for(lock, token, duration, [] { return false; });
  return token.stop_requested();
}

}  // namespace corvandel::util
