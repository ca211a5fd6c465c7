// Internal to engine_wire (and its tests): whose socket is the far end of a
// loopback TCP connection. The kernel's socket-diagnostics interface answers
// by the connection's four numbers at once; /proc/net/tcp, read whole, is
// the fallback where that interface cannot answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/util/tcp_table.h"

namespace corvandel::engine::wire {

// One IPv4 TCP connection as its far end's socket sees it: "far" is that
// socket's own address and port, "near" ours.
using Ends = util::TcpEnds;

// The ends of a connection this process made to 127.0.0.1 on `port`.
std::optional<Ends> connection_ends(int fd, std::uint16_t port);

// Who owns a socket: a user, or nobody the kernel will name (a request not
// yet accepted, a TIME_WAIT remnant).
using Owner = std::optional<uid_t>;

// The owner of the far end's socket by an inet_diag lookup of the four
// numbers; none when the kernel cannot be asked or does not know the
// connection. A request not yet accepted is judged by its listener.
std::optional<Owner> far_owner_by_diag(const Ends& ends);

// The same from the text of /proc/net/tcp: the connection's own line (a
// request's line names its listener's owner); none without one.
std::optional<Owner> far_owner_in_table(std::string_view table, const Ends& ends);
std::optional<Owner> far_owner_by_proc(const Ends& ends);

// True only when the far end's socket of this connection to 127.0.0.1 on
// `port` is known to belong to this process's effective user.
bool far_end_is_ours(int fd, std::uint16_t port);

}  // namespace corvandel::engine::wire
