// The answer of a tool service asked for a tool it does not serve.
#pragma once

#include <string>

#include "core/control/protocol/protocol.h"

namespace corvandel::mcp_server {

inline control::protocol::ControlError unsupported_tool(control::protocol::Method tool) {
  return {control::protocol::ErrorCode::Unsupported,
          std::string(control::protocol::method_name(tool)) + " is not available on this build yet"};
}

}  // namespace corvandel::mcp_server
