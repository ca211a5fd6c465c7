// What may be put into a phone's pair link, the link itself, and this
// computer's LAN address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::pairing {

// True only for an IP literal (no brackets, port or zone) in 10/8,
// 100.64/10, 172.16/12, 192.168/16 or fc00::/7: the phone reaches the
// service over a LAN or VPN, never a public or loopback address.
bool private_pair_host(std::string_view host);

// "corvandel://pair?v=2&transport=direct&host=…&port=…&token=…&label=…",
// form-encoded. Fails with "choose a private LAN or VPN IP address",
// "choose a port between 1 and 65535" or "pairing token is empty".
[[nodiscard]] Result<std::string> direct_pair_link(std::string_view host, std::uint16_t port,
                                                   std::string_view token, std::string_view label);

// The local address the system would route toward the outside, in dotted
// decimal; "127.0.0.1" when there is no route. Sends no packet.
std::string lan_ip();

}  // namespace corvandel::pairing
