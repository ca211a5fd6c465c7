// The control protocol spoken on the control socket: its version, the
// fixed table of methods, and ControlError, the failure of every control
// call (and of the agent tool backends behind it). The messages on the
// wire are in messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"

namespace corvandel::control::protocol {

// The only version the server accepts.
inline constexpr std::uint32_t kProtocolVersion = 1;

// Written as the lower-case names of code_name, in this order.
enum class ErrorCode {
  Unauthorized,
  VersionMismatch,
  NotRunning,
  Unsupported,
  InvalidParams,
  NotFound,
  Timeout,
  Denied,
  Internal,
  Busy,
  Conflict,
};

// "unauthorized", "version_mismatch", "not_running", …
std::string_view code_name(ErrorCode code);

struct ControlError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  static ControlError invalid(std::string message) { return {ErrorCode::InvalidParams, std::move(message)}; }
  // "Corvandel is not running. Open the desktop app and try again"
  static ControlError not_running();
  // The ControlError a general error carries, unchanged; any other error
  // becomes "internal" with its whole chain joined by ": ".
  static ControlError from(const Error& error);
  // A general error carrying this one, which from() gives back.
  Error to_error() const;

  bool operator==(const ControlError&) const = default;
};

// The 34 tool methods, in the order that numbers them, then the methods
// that are no agent's tool.
enum class Method : std::uint8_t {
  ListProjects,
  ListChats,
  ChatStatus,
  GetTranscript,
  SendPrompt,
  StopRun,
  Handoff,
  ListPendingApprovals,
  ApprovePermission,
  RequestApproval,
  ListAutomations,
  StartAutomation,
  CancelAutomationRun,
  GetReceipts,
  NotifyTest,
  RunTask,
  TaskStatus,
  RunTests,
  GetDiff,
  MemoryRead,
  MemoryWrite,
  MaintRunTask,
  Status,
  MaintHandoff,
  ListJobs,
  GetEvidence,
  ListPrs,
  GetJob,
  GetJobEvents,
  CancelJob,
  RetryJob,
  ListProviders,
  GetProviderHealth,
  GetRepositoryStatus,
  // The local engine deciding an approval for the window or a paired
  // phone; it carries the engine's own token, which no agent is given.
  EngineDecideApproval,
};
// The tools: the methods before EngineDecideApproval.
inline constexpr std::size_t kMethodCount = 34;

// The wire name ("list_chats").
std::string_view method_name(Method method);
// The method whose wire name equals the text byte for byte, or none.
std::optional<Method> method_from_name(std::string_view name);
// The tool whose wire name equals the text byte for byte, or none: what an
// agent may call.
std::optional<Method> tool_from_name(std::string_view name);

// A call's outcome: the result value, or its error.
using CallResult = tl::expected<nlohmann::json, ControlError>;
// What the server hands every call to; called from many connection
// threads at once. `cancelled` is stopped when nobody will take the answer
// any more: the caller hung up, or the server is going away.
using CallHandler =
    std::function<CallResult(Method method, const nlohmann::json& params, const std::stop_token& cancelled)>;

}  // namespace corvandel::control::protocol
