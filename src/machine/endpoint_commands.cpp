/*
 * Connects the front end to the machine endpoint: install builds the shared host and endpoint, and
 * the two commands reach them through the registered state. A request is parsed, bound to the
 * calling window and handed to the blocking pool, so the command returns before the endpoint has
 * handled it. A subscription forwards each event to the channel as JSON.
 */
#include "src/machine/endpoint_commands.h"

#include <utility>

#include "src/shell/command_args.h"

namespace corvandel::desktop_machine {
namespace {

namespace endpoint = machine::endpoint;

shell::Outcome<void> request(shell::App& app, const shell::WindowPtr& window, MachineEndpoint& machine,
                             const nlohmann::json& value) {
  auto parsed = endpoint::read_request(value);
  if (!parsed) return shell::Failure("Not a machine request: " + parsed.error().full_message());
  // A second request under an id still in flight would take the first
  // one's window; the client must wait for the first reply.
  if (!machine.host->bind(parsed->id, window)) return shell::Failure(parsed->id + " is still running");
  // The task owns its own references to host and endpoint. unbind comes last, since the turn looks
  // up its window by this id while handle runs.
  app.runtime().spawn_blocking([host = machine.host, served = machine.endpoint, request = std::move(*parsed)] {
    served->handle(request);
    host->unbind(request.id);
  });
  return {};
}

shell::Outcome<void> subscribe(MachineEndpoint& machine, shell::Channel events) {
  return machine.endpoint->subscribe(
      [events = std::move(events)](const machine::MachineEvent& event) { events.send_json(to_json_text(event)); });
}

}  // namespace

void install(shell::App& app) {
  auto host = std::make_shared<DesktopHost>(app);
  // The endpoint copies the host pointer here, before the next statement moves it away.
  auto served = std::make_shared<endpoint::Endpoint>(std::make_shared<endpoint::Global>(), host);
  app.manage(std::make_shared<MachineEndpoint>(MachineEndpoint{std::move(host), std::move(served)}));
}

void register_machine_endpoint(shell::CommandTable& table) {
  shell::add_sync(table, "machine_request",
                  shell::params(shell::app(), shell::calling_window(), shell::state<MachineEndpoint>(),
                                shell::arg<nlohmann::json>("request")),
                  request);
  shell::add_sync(table, "machine_subscribe",
                  shell::params(shell::state<MachineEndpoint>(), shell::channel("onEvent")), subscribe);
}

}  // namespace corvandel::desktop_machine
