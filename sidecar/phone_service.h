// `corvandel serve --host <address> --port <port> --i-understand-lan-exposure`:
// the phone service the desktop starts for pairing. It listens on the
// address and port, then prints "corvandel sdk server listening on
// ws://<address>:<port>" (an IPv6 address in brackets) and serves until it
// is killed. It speaks no phone protocol yet: every connection gets a plain
// HTTP refusal, and the pairing stores are left to the desktop.
//
// Status 2 for a command line it refuses (no --i-understand-lan-exposure,
// an address that is not numeric IPv4 or IPv6, a port outside 1 to 65535),
// 1 when it cannot listen; nothing on standard output then.
#pragma once

#include <span>
#include <string_view>

namespace corvandel::sidecar {

// The arguments after "serve"; returns only when it cannot serve.
int run_phone_service(std::span<const std::string_view> args);

}  // namespace corvandel::sidecar
