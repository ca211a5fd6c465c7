#include "sidecar/agent_tools.h"

#include <optional>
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
  // The result as its compact text.
  tl::expected<std::string, protocol::ControlError> call(const std::string& method, const json& arguments) {
    if (client_ && !client_->usable()) client_.reset();
    if (!client_) {
      auto connected = ControlClient::connect(control::paths::ControlPaths::from_env());
      if (!connected) return tl::unexpected(std::move(connected).error());
      client_.emplace(std::move(*connected));
    }
    return client_->call_text(method, arguments);
  }

 private:
  std::optional<ControlClient> client_;
};

std::string call_desktop_tool(DesktopLink& desktop, const json& id, const json& params) {
  const json name = params.is_object() ? params.value("name", json()) : json();
  std::optional<protocol::Method> tool = tool_table::tool_named(name);
  if (!tool) return util::to_compact(tool_table::unknown_tool(id, name));
  const json arguments = params.value("arguments", json::object());
  auto answer = desktop.call(std::string(protocol::method_name(*tool)), arguments);
  return tool_table::call_answer_text(id, answer);
}

}  // namespace

int run_agent_tools() {
  DesktopLink desktop;
  return mcp_stdio::serve({.list = tool_table::list, .call = [&](const json& id, const json& params) {
                             return call_desktop_tool(desktop, id, params);
                           }});
}

}  // namespace corvandel::sidecar
