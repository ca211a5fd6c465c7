// The window's remote project connections and their requests:
//   remote_hosts                                   → [RemoteHost] in id order
//   save_remote_host (host)                        → null
//   remove_remote_host (hostId)                    → null
//   remote_request (hostId, requestId, operation)  → RemoteReply
//   remote_pending_requests                        → [PendingRequest] oldest first
//   resolve_remote_request (hostId, requestId)     → null
// Each needs an open project window, runs its store or ssh work on the
// blocking pool and answers a failure with its outermost message.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_remote {

void register_remote_host_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_remote
