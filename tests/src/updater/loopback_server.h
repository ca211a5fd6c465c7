// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: it answers
// GET requests from a table of paths and counts the requests it saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/util/fd.h"

namespace corvandel::updater::testing {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serves `body` with status 200 at `path`; other paths answer 404.
  void serve(const std::string& path, std::string body);
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void run();
  void answer(int client);

  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace corvandel::updater::testing
