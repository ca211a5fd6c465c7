// Which local TCP ports have a server listening: the probe of development
// servers. Every port is probed on its own thread, so a whole probe takes
// about as long as one closed port.
#pragma once

#include <chrono>
#include <cstddef>

#include "src/shell/commands.h"

namespace corvandel::dev_servers {

// Ports probed per call; later ones in the request are not looked at.
inline constexpr std::size_t kMaxPorts = 64;
// Per connection attempt (IPv4, then IPv6).
inline constexpr std::chrono::milliseconds kConnectTimeout{250};

// dev_servers_probe {ports}: the ports that answered.
void register_dev_servers_probe(shell::CommandTable& table);

}  // namespace corvandel::dev_servers
