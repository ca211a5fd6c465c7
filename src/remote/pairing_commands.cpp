/*
 * Registers the pairing commands that the front end calls and turns their results into JSON. Each
 * handler passes its work to in_project_window() as a lambda, which talks either to the shared
 * RemotePairService (start and cancel) or straight to the device store (list and revoke). A
 * failure inside a lambda leaves through TRY, so the JSON is built only from a successful result.
 */
#include "src/remote/pairing_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/remote/sdk/pairing_store.h"
#include "src/remote/pairing_service.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/state/window_work.h"

namespace corvandel::desktop_remote {

namespace {

using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;

// The ordered JSON type keeps the keys in the order written here. The expiry is in Unix seconds.
ordered_json pair_start_json(const PairStart& start) {
  return {{"host", start.host},
          {"port", start.port},
          {"token", start.token},
          {"expires_at", start.expires_at},
          {"link", start.link}};
}

// Goes through the store's own JSON text and parses it back, so the field names are defined in one
// place, the store.
ordered_json device_json(const sdk::pairing::DeviceInfo& device) {
  return ordered_json::parse(sdk::pairing::device_info_json(device));
}

}  // namespace

void register_remote_pairing_commands(shell::CommandTable& table) {
  using shell::app;
  using shell::arg;
  using shell::calling_window;
  using shell::optional_arg;
  shell::add_async(
      table, "remote_pair_start",
      shell::params(app(), calling_window(), shell::state<DesktopState>(), shell::state<RemotePairService>(),
                    optional_arg<std::string>("host"), optional_arg<std::uint16_t>("port")),
      [](shell::App& app, const shell::WindowPtr& window, DesktopState& desktop,
         std::shared_ptr<RemotePairService> service, std::optional<std::string> host,
         std::optional<std::uint16_t> port) {
        // The lambda copies the host, the port and the service pointer, because it runs on another
        // thread and must not refer to this handler's parameters. The copied pointer also keeps
        // the service alive until the work is done.
        return state::in_project_window(app, window, desktop, [=]() -> Result<ordered_json> {
          return pair_start_json(TRY(service->start(host, port)));
        });
      });
  shell::add_async(
      table, "remote_pair_cancel",
      shell::params(app(), calling_window(), shell::state<DesktopState>(), shell::state<RemotePairService>()),
      [](shell::App& app, const shell::WindowPtr& window, DesktopState& desktop,
         std::shared_ptr<RemotePairService> service) {
        return state::in_project_window(app, window, desktop, [service]() -> Result<ordered_json> {
          TRY(service->cancel());
          return ordered_json(nullptr);
        });
      });
  shell::add_async(table, "remote_devices_list", shell::params(app(), calling_window(), shell::state<DesktopState>()),
                   [](shell::App& app, const shell::WindowPtr& window, DesktopState& desktop) {
                     return state::in_project_window(app, window, desktop, []() -> Result<ordered_json> {
                       std::vector<sdk::pairing::DeviceInfo> devices = TRY(sdk::pairing::list_devices());
                       // Starting from an explicit array makes an empty store answer with [],
                       // where a default JSON value would answer null.
                       ordered_json list = ordered_json::array();
                       for (const auto& device : devices) list.push_back(device_json(device));
                       return list;
                     });
                   });
  shell::add_async(table, "remote_device_revoke",
                   shell::params(app(), calling_window(), shell::state<DesktopState>(), arg<std::string>("device")),
                   [](shell::App& app, const shell::WindowPtr& window, DesktopState& desktop, std::string device) {
                     return state::in_project_window(app, window, desktop,
                                                     [device = std::move(device)]() -> Result<ordered_json> {
                                                       // Revoking changes the store alone; a running phone
                                                       // service is not stopped from here.
                                                       return device_json(TRY(sdk::pairing::revoke_device(device)));
                                                     });
                   });
}

}  // namespace corvandel::desktop_remote
