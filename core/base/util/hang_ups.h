// Hang-up watches: one thread waits on many sockets, each inside a call
// that may last long, for its peer to go, and stops that call's
// std::stop_source when it does. Only the hang-up is looked for: data the
// peer sends meanwhile is left unread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::util {

class HangUps {
 public:
  [[nodiscard]] static Result<std::unique_ptr<HangUps>> start();
  HangUps(const HangUps&) = delete;
  HangUps& operator=(const HangUps&) = delete;
  ~HangUps();

  // While it lives, the socket is watched. Dropped before the socket is
  // closed.
  class Watch {
   public:
    Watch(HangUps* owner, std::uint64_t key) : owner_(owner), key_(key) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      if (owner_ != nullptr) owner_->forget(key_);
    }

   private:
    HangUps* owner_;
    std::uint64_t key_;
  };

  // Stops `call` once the peer of `fd` has gone: closed its socket, or
  // (a TCP peer) sent its end, when `events` holds EPOLLRDHUP. An empty
  // watch when the descriptor cannot be watched: the call then ends only
  // as it would.
  std::unique_ptr<Watch> watch(int fd, std::stop_source call, std::uint32_t events = 0);

 private:
  struct Watched {
    int fd = -1;
    std::stop_source call;
  };

  HangUps() = default;
  void run(const std::stop_token& stop);
  void hung_up(std::uint64_t key);
  void forget(std::uint64_t key);

  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::map<std::uint64_t, Watched> calls_;
  // 0 is the wake-up.
  std::uint64_t next_key_ = 1;
  OwnedThread thread_;  // declared last: stopped and joined first
};

}  // namespace corvandel::util
