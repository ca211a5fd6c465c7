#include "sidecar/agent_tools.h"

#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/server/paths.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_stdio.h"
#include "sidecar/tool_table.h"

namespace corvandel::sidecar {

namespace {

namespace protocol = control::protocol;
using nlohmann::json;

// The desktop's control connection, kept from one call to the next: a
// connection and hello for each call cost more than most calls. One the
// desktop closed (it restarted) or a call broke is replaced before the
// next call, never retried under a call that may have reached the desktop.
class DesktopLink {
 public:
  // The result as its compact text. `cancelled` closes the connection,
  // which ends the call.
  tl::expected<std::string, protocol::ControlError> call(const std::string& method, const json& arguments,
                                                         const std::stop_token& cancelled) {
    if (client_ && !client_->usable()) client_.reset();
    if (!client_) {
      auto connected = ControlClient::connect(control::paths::ControlPaths::from_env());
      if (!connected) return tl::unexpected(std::move(connected).error());
      client_.emplace(std::move(*connected));
    }
    std::stop_callback hang_up(cancelled, [this] { client_->hang_up(); });
    return client_->call_text(method, arguments);
  }

 private:
  std::optional<ControlClient> client_;
};

// The calls that do not wait go in turn over the shared link; one that
// waits for a person has a connection of its own, which its cancellation
// closes.
std::string call_desktop_tool(DesktopLink& shared, const json& id, const json& params,
                              const std::stop_token& cancelled) {
  const json name = params.is_object() ? params.value("name", json()) : json();
  std::optional<protocol::Method> tool = tool_table::tool_named(name);
  if (!tool) return util::to_compact(tool_table::unknown_tool(id, name));
  const json arguments = params.value("arguments", json::object());
  const std::string method(protocol::method_name(*tool));
  if (!tool_table::waits_for_a_person(params)) {
    return tool_table::call_answer_text(id, shared.call(method, arguments, {}));
  }
  DesktopLink own;
  return tool_table::call_answer_text(id, own.call(method, arguments, cancelled));
}

}  // namespace

int run_agent_tools() {
  DesktopLink desktop;
  return mcp_stdio::serve({
      .list = tool_table::list,
      .call = [&](const json& id, const json& params,
                  const std::stop_token& cancelled) { return call_desktop_tool(desktop, id, params, cancelled); },
      .waits = tool_table::waits_for_a_person,
      .refuse =
          [](const json& id, const std::string& why) {
            const protocol::ControlError busy{protocol::ErrorCode::Busy, why};
            return tool_table::call_answer_text(id, tl::unexpected(busy));
          },
  });
}

}  // namespace corvandel::sidecar
