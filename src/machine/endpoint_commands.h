// The machine endpoint's front-end commands. The endpoint is made once with
// the desktop host at start-up (install) and kept for the life of the
// process, over the process-wide live machine.
//   machine_subscribe (onEvent: channel) → null; every later MachineEvent,
//                                          the session's own too, goes there
//   machine_request   (request)          → null at once; the answer comes
//                                          as a "reply" event
#pragma once

#include <memory>

#include "core/workspace/machine/endpoint.h"
#include "src/machine/desktop_host.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"

namespace corvandel::desktop_machine {

// Registered state: the one endpoint and its host.
struct MachineEndpoint {
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<machine::endpoint::Endpoint> endpoint;
};

// Registers MachineEndpoint; called once by the setup hook.
void install(shell::App& app);

void register_machine_endpoint(shell::CommandTable& table);

}  // namespace corvandel::desktop_machine
