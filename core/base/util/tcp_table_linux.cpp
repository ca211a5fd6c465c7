/*
 * Finds TCP sockets and their owners by two routes: binary requests to the kernel over a netlink
 * socket, and the text tables under /proc/net. Listing listeners tries netlink first and parses
 * the table when that yields nothing; looking up one connection has a separate function for each
 * route, and the choice between them is left to the caller. Both routes end in the same structs,
 * with addresses kept as network-order bytes and ports in host order, so results compare directly.
 * The netlink lookup reuses a per-thread socket whose sequence number pairs a request with its
 * answer, while the listener dump opens and closes a socket of its own.
 */
#include "core/base/util/tcp_table.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "core/base/util/fd.h"

namespace corvandel::util {
namespace {

// The whole text has to be hex digits that fit T. Empty text, trailing characters or a value too
// large for T give false, so a port of five significant digits is refused rather than cut to 16
// bits.
template <class T>
bool parse_hex(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints an address as its 32-bit words, each the raw value of
// network-order bytes read on this machine: copying the parsed word back
// gives the bytes in network order.
bool parse_address(std::string_view text, TcpEndpoint& endpoint) {
  // Eight digits are one IPv4 word, 32 are the four words of an IPv6 address. This check also
  // keeps the copies below inside the 16-byte array.
  if (text.size() != 8 && text.size() != 32) return false;
  endpoint.address_size = text.size() / 2;
  for (std::size_t word = 0; word * 8 < text.size(); ++word) {
    std::uint32_t value = 0;
    if (!parse_hex(text.substr(word * 8, 8), value)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00
    // 00 01, that is 127.0.0.1.
    std::memcpy(endpoint.address.data() + word * 4, &value, 4);
  }
  return true;
}

// "ADDRESS:PORT"
bool parse_endpoint(std::string_view text, TcpEndpoint& endpoint) {
  std::size_t colon = text.find(':');
  return colon != std::string_view::npos && parse_address(text.substr(0, colon), endpoint) &&
         parse_hex(text.substr(colon + 1), endpoint.port);
}

// Takes the next run of non-space characters off the front of `line`, which shrinks with each
// call. Runs of spaces count as one separator. Once nothing is left the field is empty, which the
// number parsers then reject, so a short line needs no check of its own.
std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The message exactly as it goes out: the netlink header followed directly by the request body,
// sent as one block of bytes.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Fields not set here stay zero, which for the dump means no particular address or port. `states`
// is a bit mask with bit n standing for TCP state n. A lookup of one socket adds its sequence
// number and the socket's identity afterwards.
DiagRequest diag_request(int family, std::uint16_t flags, std::uint32_t states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  return message;
}

// The zero port id left in the address is the kernel's own. A short send counts as failure, like
// an error.
bool send_to_kernel(int fd, const DiagRequest& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) ==
         static_cast<ssize_t>(sizeof(message));
}

// The remote end keeps its default zeros, as suits a listener. The address is already in network
// order and is copied as bytes, while the port has to be turned to host order.
TcpTableLine line_of(const inet_diag_msg& socket) {
  TcpTableLine line;
  line.local.address_size = socket.idiag_family == AF_INET6 ? 16 : 4;
  std::memcpy(line.local.address.data(), socket.id.idiag_src, line.local.address_size);
  line.local.port = ntohs(socket.id.idiag_sport);
  line.state = socket.idiag_state;
  line.uid = socket.idiag_uid;
  line.inode = socket.idiag_inode;
  return line;
}

// None when the kernel cannot be asked or refuses.
std::optional<std::vector<TcpTableLine>> listeners_by_diag(TcpFamily family) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  // The dump flag asks for all matching sockets, and the mask with the single bit of TCP_LISTEN
  // limits them to listeners.
  if (!send_to_kernel(fd.get(), diag_request(family == TcpFamily::V4 ? AF_INET : AF_INET6,
                                              NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_LISTEN))) {
    return std::nullopt;
  }
  std::vector<TcpTableLine> lines;
  // The headers are read in place through a cast pointer, so the array needs their alignment.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  // A dump may span several datagrams, each holding several messages. The list is complete only at
  // NLMSG_DONE; an error or a failed read before that discards what was gathered, so the caller
  // falls back to the table instead of getting part of the list.
  for (;;) {
    ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    auto size = static_cast<std::size_t>(received);
    // NLMSG_NEXT also lowers `size` by the message it steps over, and NLMSG_OK uses what remains
    // to stop at the end of the datagram.
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
      if (header->nlmsg_type == NLMSG_DONE) return lines;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      lines.push_back(line_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
    }
  }
}

// Each thread that asks keeps one diagnostics socket for its life: a
// socket per lookup would cost as much again as the lookup itself.
struct DiagSocket {
  UniqueFd fd;
  // Number of the last request sent on this socket. It is raised before each send, so the first
  // request carries 1.
  std::uint32_t sequence = 0;
};

DiagSocket& thread_diag_socket() {
  thread_local DiagSocket socket;
  // If opening failed, the descriptor is still empty and the next call on this thread tries again.
  if (!socket.fd) socket.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return socket;
}

// The answer to request `sequence`; none for an error or another message.
std::optional<TcpSocket> read_diag_answer(const char* data, std::size_t size, std::uint32_t sequence) {
  auto* header = reinterpret_cast<const nlmsghdr*>(data);
  // NLMSG_OK comes first because the header's fields may be read only once a whole header is known
  // to be there. A refusal from the kernel, such as for an unknown socket, arrives as NLMSG_ERROR
  // and fails the type test.
  if (!NLMSG_OK(header, size) || header->nlmsg_seq != sequence || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return TcpSocket{answer->idiag_uid, answer->idiag_state, answer->idiag_inode};
}

// The IPv6 form of an IPv4 address, ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> mapped_address(in_addr_t address) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  std::memcpy(mapped.data() + 12, &address, 4);
  return mapped;
}

// `address` is in network order. An IPv6 endpoint matches when it holds the mapped form, which is
// how an IPv6 socket carrying IPv4 traffic is listed.
bool same_address(const TcpEndpoint& endpoint, in_addr_t address) {
  if (endpoint.address_size == 4) return ipv4_s_addr(endpoint) == address;
  const std::array<std::uint8_t, 16> mapped = mapped_address(address);
  return std::equal(mapped.begin(), mapped.end(), endpoint.address.begin());
}

// The far end is the line's local side, because the line wanted is the one of the socket being
// looked up. The other end of a loopback connection has a line too, with the two sides swapped,
// and that one must not match.
bool is_connection(const TcpTableLine& line, const TcpEnds& ends) {
  return line.local.port == ends.far_port && line.remote.port == ends.near_port &&
         same_address(line.local, ends.far_addr) && same_address(line.remote, ends.near_addr);
}

}  // namespace

std::optional<TcpTableLine> parse_tcp_table_line(std::string_view line) {
  // Fields count from 0: 1 and 2 are the endpoints, 3 the state in hex, 7 the uid and 9 the inode,
  // both decimal. The heading drops out because its field 1 has no colon.
  std::array<std::string_view, 10> fields;
  for (auto& field : fields) field = next_field(line);
  TcpTableLine parsed;
  if (!parse_endpoint(fields[1], parsed.local) || !parse_endpoint(fields[2], parsed.remote) ||
      !parse_hex(fields[3], parsed.state)) {
    return std::nullopt;
  }
  auto [end, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), parsed.uid);
  if (error != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
  // A line without one is held by no process that can be named.
  std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), parsed.inode);
  return parsed;
}

std::vector<TcpTableLine> parse_tcp_table(std::string_view table) {
  std::vector<TcpTableLine> lines;
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    // With no newline left, `end` is npos and substr takes the rest, so a last line without a
    // newline is still parsed.
    if (auto line = parse_tcp_table_line(table.substr(0, end))) lines.push_back(*line);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
  }
  return lines;
}

std::uint32_t ipv4_s_addr(const TcpEndpoint& endpoint) {
  std::uint32_t value = 0;
  // Copied as bytes without swapping, so the value compares directly with s_addr. It reads the
  // first four bytes, which are the address only when address_size is 4.
  std::memcpy(&value, endpoint.address.data(), 4);
  return value;
}

Result<std::vector<TcpTableLine>> tcp_listeners(TcpFamily family) {
  if (auto lines = listeners_by_diag(family)) return std::move(*lines);
  std::string table = TRY(read_tcp_table(family));
  std::vector<TcpTableLine> lines = parse_tcp_table(table);
  // The table lists sockets in all states, so the rest are removed here to match what the kernel's
  // filtered dump returns.
  std::erase_if(lines, [](const TcpTableLine& line) { return line.state != TCP_LISTEN; });
  return lines;
}

// The kernel answers while the request is being sent, so the answer is
// waiting when sendto returns: nothing to wait for, and an answer to an
// earlier request left behind (none should be) is skipped by its number.
std::optional<TcpSocket> tcp_socket_by_diag(const TcpEnds& ends) {
  DiagSocket& socket = thread_diag_socket();
  if (!socket.fd) return std::nullopt;
  // A request without the dump flag asks for one socket, and the mask with all bits set accepts it
  // in whatever state it is.
  DiagRequest message = diag_request(AF_INET, NLM_F_REQUEST, ~0u);
  message.header.nlmsg_seq = ++socket.sequence;
  // The socket's own view: its address is the source.
  message.request.id.idiag_sport = htons(ends.far_port);
  message.request.id.idiag_dport = htons(ends.near_port);
  message.request.id.idiag_src[0] = ends.far_addr;
  message.request.id.idiag_dst[0] = ends.near_addr;
  // The cookie would pin the lookup to one particular socket object; these values tell the kernel
  // to match by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!send_to_kernel(socket.fd.get(), message)) return std::nullopt;
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    // MSG_DONTWAIT turns a missing answer into none instead of blocking the calling thread.
    ssize_t received = ::recv(socket.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received <= 0) return std::nullopt;
    auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (NLMSG_OK(header, static_cast<std::size_t>(received)) && header->nlmsg_seq != message.header.nlmsg_seq) continue;
    return read_diag_answer(buffer.data(), static_cast<std::size_t>(received), message.header.nlmsg_seq);
  }
}

std::optional<TcpSocket> tcp_socket_in_table(std::string_view table, const TcpEnds& ends) {
  for (const TcpTableLine& line : parse_tcp_table(table)) {
    if (is_connection(line, ends)) return TcpSocket{line.uid, line.state, line.inode};
  }
  return std::nullopt;
}

std::optional<TcpSocket> tcp_socket_by_proc(const TcpEnds& ends) {
  // The second table matters for IPv4 connections too, since one held by an IPv6 socket is listed
  // there under its mapped addresses. A table that cannot be read is passed over, so the result
  // does not tell a read failure from an absent socket.
  for (TcpFamily family : {TcpFamily::V4, TcpFamily::V6}) {
    auto table = read_tcp_table(family);
    if (!table) continue;
    if (auto socket = tcp_socket_in_table(*table, ends)) return socket;
  }
  return std::nullopt;
}

Result<std::string> read_tcp_table(TcpFamily family) {
  const char* path = family == TcpFamily::V4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  auto file = TRY(open_fd(path, O_RDONLY));
  return read_all(file.get());
}

}  // namespace corvandel::util
