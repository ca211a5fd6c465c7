// The window's phone pairing commands:
//   remote_pair_start (host?, port?)  → {"host","port","token","expires_at","link"}
//   remote_pair_cancel                → null
//   remote_devices_list               → [DeviceInfo], oldest first
//   remote_device_revoke (device)     → the revoked DeviceInfo
// Each answers only a registered project window; the work runs on the
// blocking pool and a failure answers with its outermost message.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_remote {

void register_remote_pairing_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_remote
