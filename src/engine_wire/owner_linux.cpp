#include "src/engine_wire/owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "core/base/util/fd.h"
#include "core/base/util/tcp_table.h"

namespace corvandel::engine::wire {
namespace {

// The kernel reports a connection it has not yet made into a socket (a
// request) as SYN_RECV owned by uid 0; a TIME_WAIT remnant likewise has no
// owner. Neither says who listens.
constexpr std::uint8_t kSynRecv = TCP_SYN_RECV;
constexpr std::uint8_t kTimeWait = TCP_TIME_WAIT;
constexpr std::uint8_t kListen = TCP_LISTEN;

struct DiagAnswer {
  uid_t uid = 0;
  std::uint8_t state = 0;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest diag_request(const Ends& ends, std::uint32_t sequence) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The socket's own view: its address is the source.
  message.request.id.idiag_sport = htons(ends.far_port);
  message.request.id.idiag_dport = htons(ends.near_port);
  message.request.id.idiag_src[0] = ends.far_addr;
  message.request.id.idiag_dst[0] = ends.near_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// The answer to request `sequence`; none for an error or another message.
std::optional<DiagAnswer> read_answer(const char* data, std::size_t size, std::uint32_t sequence) {
  auto* header = reinterpret_cast<const nlmsghdr*>(data);
  if (!NLMSG_OK(header, size) || header->nlmsg_seq != sequence || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return DiagAnswer{answer->idiag_uid, answer->idiag_state};
}

// Each thread that asks keeps one diagnostics socket for its life: a
// socket per check would cost as much again as the lookup itself.
struct DiagSocket {
  util::UniqueFd fd;
  std::uint32_t sequence = 0;
};

DiagSocket& thread_diag_socket() {
  thread_local DiagSocket socket;
  if (!socket.fd) socket.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return socket;
}

// The kernel answers while the request is being sent, so the answer is
// waiting when sendto returns: nothing to wait for, and an answer to an
// earlier request left behind (none should be) is skipped by its number.
std::optional<DiagAnswer> diag_lookup(const Ends& ends) {
  DiagSocket& socket = thread_diag_socket();
  if (!socket.fd) return std::nullopt;
  const std::uint32_t sequence = ++socket.sequence;
  DiagRequest message = diag_request(ends, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    ssize_t received = ::recv(socket.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received <= 0) return std::nullopt;
    auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (NLMSG_OK(header, static_cast<std::size_t>(received)) && header->nlmsg_seq != sequence) continue;
    return read_answer(buffer.data(), static_cast<std::size_t>(received), sequence);
  }
}

Owner owner_of(const DiagAnswer& answer) {
  if (answer.state == kSynRecv || answer.state == kTimeWait) return std::nullopt;
  return answer.uid;
}

// --- /proc/net/tcp -----------------------------------------------------------

bool is_connection(const util::TcpTableLine& line, const Ends& ends) {
  return util::ipv4_s_addr(line.local) == ends.far_addr && line.local.port == ends.far_port &&
         util::ipv4_s_addr(line.remote) == ends.near_addr && line.remote.port == ends.near_port;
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
  std::optional<DiagAnswer> answer = diag_lookup(ends);
  if (!answer) return std::nullopt;
  if (answer->state != kSynRecv) return owner_of(*answer);
  // Without the near end the lookup finds the listener the request waits
  // on (or one of its port group, which the kernel keeps to one user).
  Ends listener = ends;
  listener.near_addr = 0;
  listener.near_port = 0;
  std::optional<DiagAnswer> listening = diag_lookup(listener);
  if (!listening || listening->state != kListen) return Owner();
  return listening->uid;
}

std::optional<Owner> far_owner_in_table(std::string_view table, const Ends& ends) {
  for (const util::TcpTableLine& line : util::parse_tcp_table(table)) {
    if (line.local.address_size == 4 && is_connection(line, ends)) {
      return line.state == kTimeWait ? Owner() : Owner(line.uid);
    }
  }
  return std::nullopt;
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
