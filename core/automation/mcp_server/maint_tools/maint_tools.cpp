#include "core/automation/mcp_server/maint_tools/maint_tools.h"

#include <nlohmann/json.hpp>

namespace corvandel::mcp_server::maint_tools {

namespace protocol = control::protocol;

protocol::CallResult serve_local(protocol::Method tool, const nlohmann::json& arguments) {
  return serve(ToolContext{auth::AuthContext::local_owner({}), EngineConfig{}}, tool, arguments);
}

protocol::CallResult serve(const ToolContext& /*context*/, protocol::Method tool, const nlohmann::json& /*arguments*/) {
  return tl::unexpected(
      ControlError{ErrorCode::Unsupported, std::string(protocol::method_name(tool)) + " is not available on this build yet"});
}

}  // namespace corvandel::mcp_server::maint_tools
