// Which local TCP ports have a server listening: the probe of development
// servers. Every port is probed on its own thread, so a whole probe takes
// about as long as one closed port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::dev_servers {

// Ports probed per call; later ones in the request are not looked at.
inline constexpr std::size_t kMaxPorts = 64;
// Per connection attempt (IPv4, then IPv6).
inline constexpr std::chrono::milliseconds kConnectTimeout{250};

// Whether a server accepts a TCP connection on 127.0.0.1 or ::1 at the port.
bool accepts(std::uint16_t port);

// The requested ports that accept a connection, in the order of their first
// appearance; port 0 and repeats are skipped. Fails only when a probe thread
// cannot be started.
[[nodiscard]] Result<std::vector<std::uint16_t>> open_ports(const std::vector<std::uint16_t>& ports);

// dev_servers_probe {ports}: the ports that answered.
void register_dev_servers_probe(shell::CommandTable& table);

}  // namespace corvandel::dev_servers
