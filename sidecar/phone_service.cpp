/*
 * Checks the command line, opens one listening TCP socket and answers each connection with the
 * same fixed HTTP 503. The arguments are fully checked before a socket is made, so a usage error
 * never touches the network. The listening line is printed only once listen has succeeded, and
 * from then on a single thread accepts, refuses and closes one peer after another without
 * returning.
 */
#include "sidecar/phone_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "sidecar/role_error.h"

namespace corvandel::sidecar {

namespace {

constexpr int kServeUsageStatus = 2;
constexpr int kListenFailed = 1;

constexpr std::string_view kServeUsage =
    "usage: corvandel serve --host <address> --port <port> --i-understand-lan-exposure";
constexpr std::string_view kRefusalText = "This Corvandel phone service accepts no phones yet.\n";

struct ServeArgs {
  std::string host;
  std::uint16_t port = 0;
};

// Decimal digits only, 1 to 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. Leading zeros count
  // as digits: "00080" is 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

int refuse_serve_args(std::string_view problem) {
  return role_error("serve", std::string(problem) + "\n" + std::string(kServeUsage), kServeUsageStatus);
}

// The address to listen on, IPv6 when the host has a colon.
struct Address {
  // Large and aligned enough for either family; length tells bind how many of its bytes the chosen
  // family uses.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// The text must be numeric, since inet_pton resolves no names: "localhost" gives none. The port is
// stored in network byte order, as bind expects.
std::optional<Address> read_address(const std::string& host, std::uint16_t port) {
  Address address;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    address.length = sizeof(sockaddr_in6);
    address.family = AF_INET6;
    return address;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  address.length = sizeof(sockaddr_in);
  return address;
}

Result<util::UniqueFd> listen_on(const Address& address) {
  util::UniqueFd socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::last_os());
  int on = 1;
  // Lets a restarted service take its port back from connections still in
  // TIME_WAIT; a port another program listens on stays refused.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket to IPv6 alone, so listening on "::" does not also take IPv4 connections,
  // whatever the system's default is.
  if (address.family == AF_INET6) ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    return fail(Error::last_os());
  }
  if (::listen(socket.get(), 16) != 0) return fail(Error::last_os());
  return socket;
}

std::string listening_line(const ServeArgs& args) {
  std::string host = args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  return "corvandel sdk server listening on ws://" + host + ":" + std::to_string(args.port);
}

// The length is computed from the body text, so the two stay in step when the text is changed.
std::string refusal() {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(kRefusalText.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kRefusalText);
}

// The answer is built once and sent without reading the request, so it is the same whatever the
// peer asks. Each peer's descriptor closes at the end of its turn.
[[noreturn]] void refuse_connections_forever(const util::UniqueFd& listener) {
  const std::string answer = refusal();
  while (true) {
    util::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // An interrupted accept, or a connection that ended before it was accepted, says nothing about
    // the next one and is retried at once.
    if (!peer) {
      // Out of descriptors or memory: give the system a moment rather than
      // spin on the same failure.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    (void)util::write_all(peer.get(), answer.data(), answer.size());  // a peer that left needs nothing
    ::shutdown(peer.get(), SHUT_WR);
  }
}

}  // namespace

// Flags may come in any order, each once: a repeated flag, or --host or --port as the last
// argument, falls through to the refusal. The word after --host or --port is taken as its value
// even if it looks like a flag, so "--host --port" fails later, as a bad address or for want of a
// port.
int run_phone_service(std::span<const std::string_view> args) {
  std::optional<std::string> host;
  std::optional<std::string_view> port_text;
  bool exposure_understood = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "--i-understand-lan-exposure" && !exposure_understood) {
      exposure_understood = true;
    } else if (arg == "--host" && has_value && !host) {
      host = std::string(args[++i]);
    } else if (arg == "--port" && has_value && !port_text) {
      port_text = args[++i];
    } else {
      return refuse_serve_args("unexpected argument \"" + std::string(arg) + "\"");
    }
  }
  if (!exposure_understood) {
    return refuse_serve_args(
        "the phone service listens on the local network; pass --i-understand-lan-exposure to start it");
  }
  if (!host || !port_text) return refuse_serve_args("--host and --port are required");
  std::optional<std::uint16_t> port = read_port(*port_text);
  if (!port) return refuse_serve_args("--port must be a number from 1 to 65535");
  ServeArgs serve{*host, *port};
  std::optional<Address> address = read_address(serve.host, serve.port);
  if (!address) return refuse_serve_args("--host must be an IPv4 or IPv6 address");

  auto listener = listen_on(*address);
  if (!listener) {
    std::cerr << "corvandel serve: cannot listen on " << serve.host << " port " << serve.port << ": "
              << listener.error().full_message() << std::endl;
    return kListenFailed;
  }
  // The flush matters: the next call never returns, so a line left in the buffer would not reach a
  // reader on a pipe.
  std::cout << listening_line(serve) << std::endl;
  refuse_connections_forever(*listener);
}

}  // namespace corvandel::sidecar
