// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6): who
// owns a socket on a local port, for checks that a loopback peer is one of
// this user's own programs.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// An address and port as a table line names them: 4 bytes (IPv4) or 16
// (IPv6) in network order, the port in host order.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::size_t address_size = 4;
  std::uint16_t port = 0;
};

// "sl local_address rem_address st tx:rx tr:when retrnsmt uid …"
struct TcpTableLine {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint8_t state = 0;
  uid_t uid = 0;
};

// One socket line; none for the heading or a line of another shape.
std::optional<TcpTableLine> parse_tcp_table_line(std::string_view line);
// Every socket line of a whole table, in order.
std::vector<TcpTableLine> parse_tcp_table(std::string_view table);

// The IPv4 address of an endpoint as sockaddr_in's s_addr holds it.
std::uint32_t ipv4_s_addr(const TcpEndpoint& endpoint);

enum class TcpFamily { V4, V6 };
// The text of /proc/net/tcp or /proc/net/tcp6.
[[nodiscard]] Result<std::string> read_tcp_table(TcpFamily family);

// The listening sockets of a family, as table lines (remote ends zero).
// The kernel's socket diagnostics name only listeners, where the table
// would be read whole: on a busy machine it holds thousands of lines. The
// table is read when the diagnostics cannot answer.
[[nodiscard]] Result<std::vector<TcpTableLine>> tcp_listeners(TcpFamily family);

}  // namespace corvandel::util
