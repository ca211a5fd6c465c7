// Internal to the dev_servers module (and its tests): the probes behind the
// command.
#pragma once

#include "src/dev_servers/dev_servers.h"

namespace corvandel::dev_servers {

// Whether a server accepts a TCP connection on 127.0.0.1 or ::1 at the port.
bool accepts(std::uint16_t port);

// The requested ports that accept a connection, in the order of their first
// appearance; port 0 and repeats are skipped. Fails only when a probe thread
// cannot be started.
[[nodiscard]] Result<std::vector<std::uint16_t>> open_ports(const std::vector<std::uint16_t>& ports);

}  // namespace corvandel::dev_servers
