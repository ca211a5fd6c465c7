#include "sidecar/agent_tools.h"

#include <nlohmann/json.hpp>

#include "core/control/server/paths.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_stdio.h"
#include "sidecar/tool_table.h"

namespace corvandel::sidecar {

namespace {

namespace protocol = control::protocol;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json call_tool(const json& id, const json& params) {
  const json name = params.is_object() ? params.value("name", json()) : json();
  std::optional<protocol::Method> tool = tool_table::tool_named(name);
  if (!tool) return tool_table::unknown_tool(id, name);
  const json arguments = params.value("arguments", json::object());
  auto client = ControlClient::connect(control::paths::ControlPaths::from_env());
  auto answer = client ? client->call(protocol::method_name(*tool), arguments)
                       : protocol::CallResult(tl::unexpected(client.error()));
  return tool_table::call_answer(id, answer);
}

}  // namespace

int run_agent_tools() { return mcp_stdio::serve({.list = tool_table::list, .call = call_tool}); }

}  // namespace corvandel::sidecar
