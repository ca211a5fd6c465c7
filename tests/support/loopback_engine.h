// Peers of the desktop's engine bridge for tests, written from what the
// local engine speaks: a raw HTTP/1.1 listener on 127.0.0.1 in the test's
// own process that records the exact bytes of every request and answers
// canned bytes, and the pieces to start a peer as another program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"

namespace corvandel::testing {

// "HTTP/1.1 <status> Reason" with Content-Type (when the body is not
// empty), the extra header lines (each ending in CR LF), Content-Length and
// the body.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "");
inline const std::string kHealthy = http_reply(200, R"({"ok":true})");

// A listening socket on 127.0.0.1 (port 0: one the system picks), and the
// port a socket is bound to.
util::UniqueFd listen_loopback(std::uint16_t port = 0);
std::uint16_t port_of(int fd);

// A port free for a program the test starts to bind: none other in this
// process or a parallel test gets the same one.
std::uint16_t free_port();

class LoopbackEngine {
 public:
  // The request's bytes → the reply's bytes.
  using Answer = std::function<std::string(const std::string& request)>;

  // Listens on 127.0.0.1 on a port of its own. Serves one connection at a
  // time: reads the head and Content-Length bytes of body (or up to the end
  // of the input), records them, answers, closes.
  explicit LoopbackEngine(Answer answer);
  ~LoopbackEngine();

  std::uint16_t port() const { return port_; }
  // Every request received so far, in order.
  std::vector<std::string> requests() const;
  // Waits until `count` requests have arrived; all of them.
  std::vector<std::string> wait_for_requests(std::size_t count) const;
  // The requests whose first line begins with `line`.
  std::vector<std::string> requests_starting(std::string_view line) const;

 private:
  void serve(std::stop_token stop);
  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  Answer answer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  util::OwnedThread thread_;
};

// A program started with its standard output piped to the test, read a
// line at a time; killed and reaped when dropped.
class PeerProcess {
 public:
  explicit PeerProcess(util::Command command);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return child_.id(); }
  // The next line without its line feed; none at the end of the output.
  std::optional<std::string> next_line();

 private:
  util::Child child_;
  std::string pending_;
};

// Answers health for every path, as a running engine does for the probe.
std::string health_or(const std::string& request, const std::string& other);

}  // namespace corvandel::testing
