#include "src/engine_wire/owner.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvandel::engine::wire {
namespace {

// The kernel reports a connection it has not yet made into a socket (a
// request) as SYN_RECV owned by uid 0; a TIME_WAIT remnant likewise has no
// owner. Neither says who listens.
constexpr std::uint8_t kSynRecv = TCP_SYN_RECV;
constexpr std::uint8_t kTimeWait = TCP_TIME_WAIT;
constexpr std::uint8_t kListen = TCP_LISTEN;

Owner owner_of(const util::TcpSocket& socket) {
  if (socket.state == kSynRecv || socket.state == kTimeWait) return std::nullopt;
  return socket.uid;
}

}  // namespace

std::optional<Ends> connection_ends(int fd, std::uint16_t port) {
  sockaddr_in near{};
  socklen_t size = sizeof(near);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &size) != 0 || near.sin_family != AF_INET) {
    return std::nullopt;
  }
  return Ends{htonl(INADDR_LOOPBACK), port, near.sin_addr.s_addr, ntohs(near.sin_port)};
}

std::optional<Owner> far_owner_by_diag(const Ends& ends) {
  std::optional<util::TcpSocket> socket = util::tcp_socket_by_diag(ends);
  if (!socket) return std::nullopt;
  if (socket->state != kSynRecv) return owner_of(*socket);
  // Without the near end the lookup finds the listener the request waits
  // on (or one of its port group, which the kernel keeps to one user).
  Ends listener = ends;
  listener.near_addr = 0;
  listener.near_port = 0;
  std::optional<util::TcpSocket> listening = util::tcp_socket_by_diag(listener);
  if (!listening || listening->state != kListen) return Owner();
  return listening->uid;
}

std::optional<Owner> far_owner_in_table(std::string_view table, const Ends& ends) {
  std::optional<util::TcpSocket> socket = util::tcp_socket_in_table(table, ends);
  if (!socket) return std::nullopt;
  return socket->state == kTimeWait ? Owner() : Owner(socket->uid);
}

std::optional<Owner> far_owner_by_proc(const Ends& ends) {
  auto table = util::read_tcp_table(util::TcpFamily::V4);
  if (!table) return std::nullopt;
  return far_owner_in_table(*table, ends);
}

bool far_end_is_ours(int fd, std::uint16_t port) {
  std::optional<Ends> ends = connection_ends(fd, port);
  if (!ends) return false;
  std::optional<Owner> owner = far_owner_by_diag(*ends);
  if (!owner) owner = far_owner_by_proc(*ends);
  return owner && *owner && **owner == ::geteuid();
}

}  // namespace corvandel::engine::wire
