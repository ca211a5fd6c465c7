// The relay connection: a WebSocket over one plain TCP stream, reached
// only on this computer. Reads wait on the connection's own timers, so a
// read that times out leaves the connection usable and is told apart from
// a read that failed. Internal to the relay connector.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/automation/connector_config/connector_config.h"
#include "core/base/util/error.h"

namespace corvandel::connector::qiro::transport {

// An address to connect to; `text` is host, colon and port, an IPv6
// address in brackets.
struct RelayAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string text;
};

struct Message {
  bool text = false;
  std::string data;
};

class Connection {
 public:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Closes the TCP stream.
  ~Connection();

  // One message; none when the read time-out passed first (the read goes
  // on and the next call takes it up). A failure is the WebSocket error.
  [[nodiscard]] Result<std::optional<Message>> read();
  // Announces the end with a close frame (no code, no reason) without
  // waiting for the relay's answer; failures are ignored.
  void send_close();

 private:
  friend Result<void> set_read_timeout(Connection& connection, std::chrono::milliseconds timeout);
  friend Result<void> send_text(Connection& connection, std::string_view text);
  std::unique_ptr<State> state_;
};

// Handshake done, with the Host header of `relayDomain` when set.
[[nodiscard]] Result<Connection> connect(const config::QiroSettings& settings);
// The first address the resolver gives for a ws or wss URL whose host is
// on this computer; other hosts are refused before any lookup.
[[nodiscard]] Result<RelayAddress> relay_socket_addr(std::string_view relay_url);
// Reads time out after `timeout`, writes after 10 seconds.
[[nodiscard]] Result<void> set_read_timeout(Connection& connection, std::chrono::milliseconds timeout);
// One text message, flushed.
[[nodiscard]] Result<void> send_text(Connection& connection, std::string_view text);

}  // namespace corvandel::connector::qiro::transport
