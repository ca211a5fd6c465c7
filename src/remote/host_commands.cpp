/*
 * Registers the front end's commands for saved remote hosts, for requests sent to them and for
 * requests still pending. Each handler wraps its call into the hosts or remote code as a piece of
 * work and hands it to in_project_window, together with the app, the calling window and the
 * desktop state. The value the work yields is then turned into JSON by the answer overload for its
 * type. The handlers keep no state of their own between calls.
 */
#include "src/remote/host_commands.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/remote/exchange/exchange.h"
#include "core/remote/hosts/hosts.h"
#include "core/remote/protocol/protocol.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/state/window_work.h"

namespace corvandel::desktop_remote {

namespace {

namespace hosts = remote::hosts;
namespace remote_control = remote::control;
using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;
using Desktop = shell::StateRef<DesktopState>;

ordered_json answer(const std::vector<hosts::RemoteHost>& list) {
  // Starts as an explicit array because a default-constructed ordered_json is null; an empty host
  // list must reach the front end as [].
  ordered_json out = ordered_json::array();
  for (const hosts::RemoteHost& host : list) out.push_back(hosts::host_to_json(host));
  return out;
}
ordered_json answer(const std::vector<hosts::PendingRequest>& list) {
  // As for hosts, no pending requests gives [] and not null.
  ordered_json out = ordered_json::array();
  for (const hosts::PendingRequest& pending : list) out.push_back(hosts::pending_to_json(pending));
  return out;
}
ordered_json answer(const remote_control::RemoteReply& reply) { return remote_control::reply_to_json(reply); }

// The work's value as the command's answer.
template <class Work>
Outcome<ordered_json> in_project_window(shell::App& app, const shell::WindowPtr& window, const Desktop& desktop,
                                        Work work) {
  // The generic lambda picks the answer overload from the type of the work's value, so work that
  // yields a new type needs an overload of its own or this does not compile.
  return state::in_project_window(app, window, *desktop, std::move(work),
                                  [](const auto& value) { return answer(value); });
}

// Looks the host up in the saved list on every request, so a connection that was removed or edited
// since the front end last read the list is not used in its old form. A failure to read the list
// is returned as it is.
Result<remote_control::RemoteReply> request_to_saved_host(const std::string& host_id, const std::string& request_id,
                                                   const remote_control::Operation& operation) {
  for (hosts::RemoteHost& host : TRY(hosts::list_hosts())) {
    if (host.id != host_id) continue;
    // The folder is always the saved connection's, never the caller's.
    remote_control::RemoteRequest request{request_id, host.workspace, operation};
    // The first host with the id decides the outcome: its reply or failure is returned and no
    // later entry is tried.
    return remote::request(host, request);
  }
  // Reached when no saved host has the id, which includes an empty list.
  return fail("Remote connection was removed");
}

}  // namespace

// The entries of each shell::params list stand in the same order as the parameters of the handler
// below it, so a change to one needs the same change to the other.
void register_remote_host_commands(shell::CommandTable& table) {
  const auto window = shell::calling_window();
  const auto desktop = shell::state<DesktopState>();
  shell::add_async(table, "remote_hosts", shell::params(shell::app(), window, desktop),
                   [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state) {
                     return in_project_window(app, caller, state, [] { return hosts::list_hosts(); });
                   });
  shell::add_async(table, "save_remote_host",
                   shell::params(shell::app(), window, desktop, shell::arg("host", hosts::read_host)),
                   [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state, hosts::RemoteHost host) {
                     // The work captures its own copy of the host, so it does not depend on the
                     // handler's parameter staying alive.
                     return in_project_window(app, caller, state, [host] { return hosts::save_host(host); });
                   });
  shell::add_async(table, "remove_remote_host",
                   shell::params(shell::app(), window, desktop, shell::arg<std::string>("hostId")),
                   [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state, std::string id) {
                     return in_project_window(app, caller, state, [id] { return hosts::remove_host(id); });
                   });
  shell::add_async(
      table, "remote_request",
      shell::params(shell::app(), window, desktop, shell::arg<std::string>("hostId"),
                    shell::arg<std::string>("requestId"), shell::arg("operation", remote_control::read_operation)),
      [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state, std::string host_id,
         std::string request_id, remote_control::Operation operation) {
        // All three values are captured by copy, and the saved host is looked up only when the
        // work runs, not when the command arrives.
        return in_project_window(app, caller, state, [host_id, request_id, operation] {
          return request_to_saved_host(host_id, request_id, operation);
        });
      });
  shell::add_async(table, "remote_pending_requests", shell::params(shell::app(), window, desktop),
                   [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state) {
                     return in_project_window(app, caller, state, [] { return hosts::pending_requests(); });
                   });
  shell::add_async(table, "resolve_remote_request",
                   shell::params(shell::app(), window, desktop, shell::arg<std::string>("hostId"),
                                 shell::arg<std::string>("requestId")),
                   [](shell::App& app, const shell::WindowPtr& caller, const Desktop& state, std::string host_id,
                      std::string request_id) {
                     // A pending request is named by its host id and request id together, the same
                     // pair of arguments that remote_request takes.
                     return in_project_window(app, caller, state, [host_id, request_id] {
                       return hosts::resolve_pending(host_id, request_id);
                     });
                   });
}

}  // namespace corvandel::desktop_remote
