// The control server: a Unix socket in the Corvandel home through which
// programs of the same user that act for coding agents reach the running
// desktop. It admits a connection whose peer is this user and whose hello
// carries the token of "control.token", then hands every call to the one
// call handler its owner gave, on the connection's own thread. It knows
// nothing of the methods themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/base/util/error.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/paths.h"

namespace corvandel::control::server {

struct ServerLimits {
  // Connections served at once (each has a thread); one more is answered
  // "busy" and closed.
  std::size_t connections = 128;
  // The time a new connection has for its whole hello, however its bytes
  // trickle in.
  std::chrono::milliseconds hello_time{5000};
};

class ControlServer {
 public:
  // Refuses to start when another server answers on the socket ("another
  // Corvandel is already serving <socket>"); only then writes a fresh
  // token, binds the socket (0600) and starts accepting.
  [[nodiscard]] static Result<ControlServer> start(paths::ControlPaths paths, protocol::CallHandler handler,
                                                   ServerLimits limits = {});

  ControlServer(ControlServer&&) noexcept;
  ControlServer& operator=(ControlServer&&) noexcept;
  // Stops, then ends every connection and waits for its thread. A call in
  // progress is cancelled: the processes it started are ended (SIGTERM,
  // then SIGKILL after 1.5 s) and its caller hears that Corvandel quit
  // before the call finished, unless the handler answered otherwise.
  ~ControlServer();

  const paths::ControlPaths& paths() const;

  // Stops accepting and removes the socket and token files; later calls
  // do nothing. Connections admitted before go on being served.
  void stop();

  struct Running;

 private:
  explicit ControlServer(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace corvandel::control::server
