// Internal to the daemon module: what the client and the attach bridge
// share below the client's calls.
#pragma once

#include <span>

#include "core/base/util/error.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"

namespace corvandel::daemon::client {

// The error for a reply a call did not expect. An "error" reply comes back
// as Unauthorized or VersionMismatch when its text is theirs, else as
// Remote with the daemon's message.
Error unexpected(protocol::Response response);

// Writes a whole frame to a socket; a peer that has gone gives an error,
// never a broken-pipe signal.
[[nodiscard]] Result<void> write_request(int fd, const protocol::Request& request);
// The same, passing `descriptors` along with the frame (SCM_RIGHTS).
[[nodiscard]] Result<void> write_request(int fd, const protocol::Request& request, std::span<const int> descriptors);

}  // namespace corvandel::daemon::client
