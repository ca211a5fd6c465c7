/*
 * Checks that a TCP connection's uid, state and inode are found from its two ends. One test feeds
 * fixed lines in the layout of the kernel's /proc/net/tcp and tcp6 to the table reader; the other
 * opens a real loopback connection and asks the kernel by both routes. In both, TcpEnds takes the
 * near end first, with addresses in network order and ports in host order.
 */
#include "core/base/util/tcp_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/base/util/fd.h"
#include "tests/support/loopback_engine.h"

namespace corvandel::util {

// GoogleTest finds this by argument-dependent lookup, so it stands in the namespace of TcpSocket
// and not in the unnamed one below.
void PrintTo(const TcpSocket& socket, std::ostream* out) {
  *out << "{uid " << socket.uid << ", state " << int(socket.state) << ", inode " << socket.inode << "}";
}

namespace {

// A connection looked up from the far end's side: the client on 0xA1B2,
// the server on 0x1F90, both on 127.0.0.1; in the IPv6 table, the same
// client as an IPv6 socket with mapped addresses.
TEST(TcpSocketLookup, TheConnectionsOwnLineInEitherTable) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string v4 = head +
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 12345 1 0 20 4\n"
      "   3: 0100007F:C3D4 0100007F:1F90 06 00000000:00000000 03:00001000 00000000     0        0 0 3 0\n";
  const std::string v6 = head +
      "   0: 0000000000000000FFFF00000100007F:B00B 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 777 1 0 20 4 30 10 -1\n";
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  auto client = [&](const std::string& table, std::uint16_t port) {
    return tcp_socket_in_table(table, TcpEnds{loopback, port, loopback, 0x1F90});
  };
  EXPECT_EQ(client(v4, 0xA1B2), (TcpSocket{1001, TCP_ESTABLISHED, 12345}));
  EXPECT_EQ(client(v4, 0xC3D4), (TcpSocket{0, TCP_TIME_WAIT, 0})) << "a remnant no process holds";
  EXPECT_EQ(client(v6, 0xB00B), (TcpSocket{1002, TCP_ESTABLISHED, 777}));
  EXPECT_EQ(client(v4, 0xB00B), std::nullopt);
  EXPECT_EQ(tcp_socket_in_table(v4, TcpEnds{loopback, 0x1F90, loopback, 0xA1B2}),
            (TcpSocket{1000, TCP_ESTABLISHED, 0}))
      << "the server's end, not yet taken by a process";
}

// The kernel's diagnostics and its tables tell the same of a live
// connection's client end, held by this process.
TEST(TcpSocketLookup, DiagnosticsAgreeWithTheTables) {
  UniqueFd listener = corvandel::testing::listen_loopback();
  const std::uint16_t port = corvandel::testing::port_of(listener.get());
  UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so the connection is
  // established though nothing here accepts it.
  ASSERT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in near{};
  socklen_t size = sizeof near;
  ASSERT_EQ(::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&near), &size), 0);
  const TcpEnds client{near.sin_addr.s_addr, ntohs(near.sin_port), htonl(INADDR_LOOPBACK), port};

  std::optional<TcpSocket> by_diag = tcp_socket_by_diag(client);
  ASSERT_TRUE(by_diag);
  EXPECT_EQ(by_diag->uid, ::geteuid());
  EXPECT_EQ(by_diag->state, TCP_ESTABLISHED);
  EXPECT_NE(by_diag->inode, 0u);
  // by_diag is known to hold a value here, so two empty answers cannot pass as agreement.
  EXPECT_EQ(tcp_socket_by_proc(client), by_diag);
  EXPECT_EQ(tcp_socket_by_diag(TcpEnds{client.far_addr, 1, client.near_addr, port}), std::nullopt);
}

}  // namespace
}  // namespace corvandel::util
