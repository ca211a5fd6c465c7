/*
 * Builds the link a phone opens to pair over the local network, and finds a local address for this
 * computer. The link builder tests the host before it looks at port or token, so the order of its
 * checks decides which message a caller sees. The route lookup stands apart: its result is not
 * passed through the host check, and its loopback fallback would be refused there.
 */
#include "core/remote/pairing/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "core/base/util/fd.h"
#include "core/base/util/url.h"

namespace corvandel::pairing {

namespace {

// An address literal's characters and nothing else: inet_pton reads up to
// a NUL, so "10.0.0.1\0…" would pass as 10.0.0.1.
bool address_characters_only(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

bool private_ipv4(const std::array<std::uint8_t, 4>& b) {
  return b[0] == 10 || (b[0] == 100 && b[1] >= 64 && b[1] <= 127) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool private_pair_host(std::string_view host) {
  if (!address_characters_only(host)) return false;
  const std::string text(host);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return private_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6[0] == 0xfc || v6[0] == 0xfd;
  return false;
}

Result<std::string> direct_pair_link(std::string_view host, std::uint16_t port, std::string_view token,
                                     std::string_view label) {
  if (!private_pair_host(host)) return fail("choose a private LAN or VPN IP address");
  if (port == 0) return fail("choose a port between 1 and 65535");
  if (token.empty()) return fail("pairing token is empty");
  return "corvandel://pair?" + util::form_query({{"v", "2"},
                                                 {"transport", "direct"},
                                                 {"host", std::string(host)},
                                                 {"port", std::to_string(port)},
                                                 {"token", std::string(token)},
                                                 {"label", std::string(label)}});
}

std::string lan_ip() {
  const std::string fallback = "127.0.0.1";
  util::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binding to the wildcard address leaves the local address open, so the connect below fills it
  // in and getsockname can read it.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fallback;
  // A documentation address: connecting a UDP socket only picks the route.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr) != 1) return fallback;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return fallback;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return fallback;
  std::array<char, INET_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) return fallback;
  return text.data();
}

}  // namespace corvandel::pairing
