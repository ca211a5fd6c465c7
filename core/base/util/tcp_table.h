// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) and its
// socket diagnostics: who owns a socket on a local port, or the far end of
// a loopback connection, for checks that a peer is one of this user's own
// programs.
#pragma once

#include <netinet/in.h>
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

// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …"
struct TcpTableLine {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint8_t state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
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

// One IPv4 TCP connection as the socket looked up sees it: "far" is that
// socket's own address and port, "near" the other end's. Addresses in
// network byte order as in sockaddr_in, ports in host byte order.
struct TcpEnds {
  in_addr_t far_addr = 0;
  std::uint16_t far_port = 0;
  in_addr_t near_addr = 0;
  std::uint16_t near_port = 0;
};

// A socket as the kernel names it. Its inode is 0 while no process holds
// it: a connection still waiting in a listener's queue, one its program
// has closed, a TIME_WAIT remnant (whose uid, 0, names nobody).
struct TcpSocket {
  uid_t uid = 0;
  std::uint8_t state = 0;
  std::uint64_t inode = 0;
  bool operator==(const TcpSocket&) const = default;
};

// The far end's socket by an inet_diag lookup of the four numbers (near
// ones zero: the listener on the far port); none when the kernel cannot be
// asked or does not know the socket.
std::optional<TcpSocket> tcp_socket_by_diag(const TcpEnds& ends);
// The same from a table's text: the connection's own line, an IPv6
// socket's with the IPv4 addresses mapped; none without one.
std::optional<TcpSocket> tcp_socket_in_table(std::string_view table, const TcpEnds& ends);
// From /proc/net/tcp, then /proc/net/tcp6.
std::optional<TcpSocket> tcp_socket_by_proc(const TcpEnds& ends);

}  // namespace corvandel::util
