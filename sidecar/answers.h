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
// A request line over 8 KiB: the connection is closed after.
inline constexpr ErrorAnswer kRequestLineTooLong{414, "invalid", "The request line is too long.", false};
// Heads whose framing or text cannot be read one way only; the connection
// is closed after.
inline constexpr ErrorAnswer kBadContentLength{400, "invalid",
                                               "Content-Length must be given once, as a decimal number.", false};
inline constexpr ErrorAnswer kNulInHead{400, "invalid", "The request line and headers may not hold a NUL byte.",
                                        false};
inline constexpr ErrorAnswer kBadHeaderLine{400, "invalid", "A header line is malformed.", false};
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
inline constexpr ErrorAnswer kBadEventId{400, "invalid", "after must be the id of an event of this stream.", false};

// Tasks.
inline constexpr ErrorAnswer kUnknownTask{404, "not_found", "No task has this id.", false};
inline constexpr ErrorAnswer kBadTitle{400, "invalid", "title must be a task in one sentence.", false};
inline constexpr ErrorAnswer kTitleTooLong{400, "invalid", "title may have at most 2000 bytes.", false};
inline constexpr ErrorAnswer kUnknownDot{404, "not_found",
                                         "No agent dot drives has this id; dot drives claude, codex, opencode and "
                                         "copilot.",
                                         false};
inline constexpr ErrorAnswer kBadDotId{400, "invalid",
                                       "dot_id must be one of the agents dot drives: claude, codex, opencode or "
                                       "copilot.",
                                       false};
inline constexpr ErrorAnswer kNotRepository{409, "conflict",
                                            "This project is not a git repository; dot works only in one.", false};
inline constexpr ErrorAnswer kAlreadyRun{409, "conflict",
                                         "This task has been run already; create a new task to run it again.", false};
// Every run slot taken: nothing was started, so asking later is safe.
inline constexpr ErrorAnswer kSlotsTaken{429, "limit",
                                         "Dot is already running as many tasks as this computer takes at once. Try "
                                         "again when one finishes.",
                                         true};

// Approvals.
inline constexpr ErrorAnswer kOnlyPendingApprovals{400, "invalid", "Only pending approvals are listed.", false};
inline constexpr ErrorAnswer kBadDecision{400, "invalid", "decision must be \"allow\" or \"deny\".", false};
inline constexpr ErrorAnswer kBadReason{400, "invalid",
                                        "reason is a text of at most 2000 bytes, given with a denial only.", false};
inline constexpr ErrorAnswer kApprovalNotWaiting{404, "not_found", "No approval with this id is waiting.", false};
// Approvals wait in the window; without it there are none to list or decide.
inline constexpr ErrorAnswer kWindowNotRunning{503, "unavailable",
                                               "The Corvandel window is not open; approvals wait there.", true};

Reply error_reply(const ErrorAnswer& answer);
// An error answer of a sentence made at run time.
Reply error_reply(int status, std::string_view code, std::string_view message, bool retry_safe);
// A store that could not be read or written: 500 "internal" with the
// store's own sentence.
Reply internal_error(const Error& error);

Reply json_reply(const nlohmann::ordered_json& body, int status = 200);

}  // namespace corvandel::sidecar
