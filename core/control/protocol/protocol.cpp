/*
 * Converts control protocol frames between JSON text and typed messages, and maps methods and
 * error codes to their wire names. A request is parsed strictly, its "kind" picks the reader for
 * the remaining fields, and the method stays text until a caller looks it up by name. Answers go
 * the other way through encode, with errors shown by code name and message. A ControlError can
 * travel inside a general Error and be recovered at the far end. The only shared data is a
 * constant table, so these functions need no locking among themselves.
 */
#include "core/control/protocol/protocol.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/control/protocol/messages.h"

namespace corvandel::control::protocol {
namespace {

// Indexed by the numeric value of Method, so the order must match the enumeration exactly. There
// are 34 tools plus engine_decide_approval at index 34. An entry too many fails to compile, but
// one too few would leave an empty name at the end without a word from the compiler.
constexpr std::array<std::string_view, kMethodCount + 1> kMethodNames = {
    "list_projects", "list_chats", "chat_status", "get_transcript", "send_prompt", "stop_run",
    "handoff", "list_pending_approvals", "approve_permission", "request_approval", "list_automations",
    "start_automation", "cancel_automation_run", "get_receipts", "notify_test", "run_task", "task_status",
    "run_tests", "get_diff", "memory_read", "memory_write", "maint_run_task", "status", "maint_handoff",
    "list_jobs", "get_evidence", "list_prs", "get_job", "get_job_events", "cancel_job", "retry_job",
    "list_providers", "get_provider_health", "get_repository_status", "engine_decide_approval",
};

// Only the shape is checked here: a version of 7 decodes like a version of 1, and comparing it
// with kProtocolVersion is left to the caller, as is judging the token.
Result<Hello> read_hello(util::ObjectReader& reader) {
  Hello hello;
  hello.token = TRY(reader.required<std::string>("token"));
  hello.version = TRY(reader.required<std::uint32_t>("version"));
  return hello;
}

// An unknown method still yields a Call, so its id is at hand for the error that answers it.
Result<Call> read_call(util::ObjectReader& reader) {
  Call call;
  call.id = TRY(reader.required<std::uint64_t>("id"));
  call.method = TRY(reader.required<std::string>("method"));
  call.params = TRY(reader.optional<nlohmann::json>("params")).value_or(nullptr);
  return call;
}

nlohmann::ordered_json error_object(const ControlError& error) {
  return nlohmann::ordered_json{{"code", code_name(error.code)}, {"message", error.message}};
}

}  // namespace

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unauthorized: return "unauthorized";
    case ErrorCode::VersionMismatch: return "version_mismatch";
    case ErrorCode::NotRunning: return "not_running";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::InvalidParams: return "invalid_params";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::Timeout: return "timeout";
    case ErrorCode::Denied: return "denied";
    case ErrorCode::Internal: return "internal";
    case ErrorCode::Busy: return "busy";
    case ErrorCode::Conflict: return "conflict";
  }
  // Reached only by a value outside the enumeration; the switch has a case for each code.
  return "internal";
}

ControlError ControlError::not_running() {
  return {ErrorCode::NotRunning, "Corvandel is not running. Open the desktop app and try again"};
}

// The search looks for a ControlError carried within the error, so a NotFound sent through
// to_error comes back as NotFound, while a plain file error becomes Internal.
ControlError ControlError::from(const Error& error) {
  if (const ControlError* carried = error.find<ControlError>()) return *carried;
  return {ErrorCode::Internal, error.full_message()};
}

// Stored twice on purpose: as the cause, which from() finds again with its code, and as the text
// that code knowing only Error will show.
Error ControlError::to_error() const { return Error::with_cause(*this, message); }

// at() throws std::out_of_range for a number beyond the table instead of reading past it.
std::string_view method_name(Method method) { return kMethodNames.at(static_cast<std::size_t>(method)); }

std::optional<Method> method_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    // The position is the method's number: "list_chats" stands at index 1, which is
    // Method::ListChats.
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::optional<Method> tool_from_name(std::string_view name) {
  std::optional<Method> method = method_from_name(name);
  // engine_decide_approval is found by method_from_name at index 34, and 34 < 34 is false, so it
  // is refused here. A new tool must therefore go before it and raise kMethodCount; a method not
  // meant for agents goes after the tools.
  if (method && static_cast<std::size_t>(*method) < kMethodCount) return method;
  return std::nullopt;
}

Result<Request> Request::decode(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum Request"));
  const std::string kind = TRY(reader.required<std::string>("kind"));
  if (kind == "hello") return Request{TRY(read_hello(reader))};
  if (kind == "call") return Request{TRY(read_call(reader))};
  return fail("unknown variant `" + kind + "`, expected `hello` or `call`");
}

// The line feed that ends a frame on the wire is not added here, nor is the frame's size limit
// checked.
std::string Response::encode() const {
  // The ordered type keeps "kind" first; the plain one would sort an error frame as "error", "id",
  // "kind".
  nlohmann::ordered_json frame;
  if (std::holds_alternative<Ok>(message)) {
    frame = {{"kind", "ok"}};
  } else if (const auto* value = std::get_if<Value>(&message)) {
    // Written around the result's own text: the same bytes as the whole
    // frame's, without a copy of a result that may be large.
    return R"({"kind":"result","id":)" + std::to_string(value->id) + R"(,"result":)" +
           util::to_compact(value->result) + "}";
  } else {
    const auto& failed = std::get<Failed>(message);
    // The null holds the second place for "id". Assigning a known id below replaces the value
    // without moving the key, and a refused hello keeps the null.
    frame = {{"kind", "error"}, {"id", nullptr}, {"error", error_object(failed.error)}};
    if (failed.id) frame["id"] = *failed.id;
  }
  return util::to_compact(frame);
}

}  // namespace corvandel::control::protocol
