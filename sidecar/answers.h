// What the engine answers: a status, a JSON body (or none) and a few
// headers; and the error answers, each a status with the body
// {"error":{"code":…,"message":…,"retry_safe":…}}.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::sidecar {

struct Reply {
  int status = 200;
  std::string body;  // JSON text; empty for none
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ErrorAnswer {
  int status;
  std::string_view code;
  std::string_view message;
  bool retry_safe;
};

// No token, a wrong one, or an expired join token.
inline constexpr ErrorAnswer kUnauthorized{401, "unauthorized", "Sign in required", false};
inline constexpr ErrorAnswer kNotFound{404, "not_found", "There is nothing at this path.", false};
inline constexpr ErrorAnswer kUnknownProject{404, "not_found", "No project has this id.", false};
inline constexpr ErrorAnswer kUnknownSession{404, "not_found",
                                             "This MCP session is not known; initialize a new one.", false};
inline constexpr ErrorAnswer kWrongMethod{405, "not_allowed", "This path does not take this method.", false};
// A request line and headers over 24 KiB, or over 64 headers: the
// connection is closed after.
inline constexpr ErrorAnswer kHeadTooLarge{431, "invalid", "The request's headers are too large.", false};
// Bodies over 256 KiB, chunked or not: the connection is closed after.
inline constexpr ErrorAnswer kBodyTooLarge{413, "invalid", "The request body is too large.", false};
// The whole request did not arrive in time: nothing was done, and the
// connection is closed after.
inline constexpr ErrorAnswer kRequestTimeout{408, "limit", "The request did not arrive in time.", true};
inline constexpr ErrorAnswer kBodyNotJson{400, "invalid", "The request body is not JSON.", false};
inline constexpr ErrorAnswer kBodyNotObject{400, "invalid", "The request body must be a JSON object.", false};
inline constexpr ErrorAnswer kBadProjectId{400, "invalid", "project_id must be the id of a project.", false};
inline constexpr ErrorAnswer kNotJsonRpc{400, "invalid", "The request body is not one JSON-RPC message.", false};
inline constexpr ErrorAnswer kNoSession{400, "invalid", "Send the Mcp-Session-Id that initialize gave.", false};
// Routes of subsystems that have not landed: nothing was done, so asking
// again is safe.
inline constexpr ErrorAnswer kDotsUnavailable{503, "unavailable", "Dots are not available in this build yet.",
                                              true};
inline constexpr ErrorAnswer kTasksUnavailable{503, "unavailable", "Tasks are not available in this build yet.",
                                               true};
inline constexpr ErrorAnswer kApprovalsUnavailable{503, "unavailable",
                                                   "Approvals are not available in this build yet.", true};

Reply error_reply(const ErrorAnswer& answer);
// A store that could not be read or written: 500 "internal" with the
// store's own sentence.
Reply internal_error(const Error& error);

Reply json_reply(const nlohmann::ordered_json& body, int status = 200);

}  // namespace corvandel::sidecar
