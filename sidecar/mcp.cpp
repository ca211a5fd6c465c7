/*
 * Answers the JSON-RPC messages that agents on a join token post to the engine. answer_message
 * settles what memory alone can: malformed messages, sessions, ping and the list of tools. A
 * tools/call passes through it unanswered, and handle then either runs it against the desktop at
 * once or, when it waits for a person, reserves a waiting place and returns the work for its
 * caller to run. Sessions and waiting places are separate state, each under its own mutex, and
 * neither lock is held while the desktop is asked.
 */
#include "sidecar/mcp.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/server/paths.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_messages.h"
#include "sidecar/secrets.h"
#include "sidecar/tool_scope.h"
#include "sidecar/tool_table.h"
#include "sidecar/workspace_projects.h"

namespace corvandel::sidecar {

namespace {

namespace messages = mcp_messages;

constexpr std::size_t kSessionBytes = 32;

Reply result(const nlohmann::json& id, nlohmann::ordered_json value) {
  return json_reply(messages::result(id, std::move(value)));
}

Reply method_not_found(const nlohmann::json& id) {
  return json_reply(messages::error(id, messages::kMethodNotFound, "Method not found"));
}

// Notifications and responses expect no JSON-RPC answer, so they get an empty 202.
Reply accepted() { return Reply{202, {}, {}}; }

// One tools/call of an agent joined to the project. `withdrawn` ends it,
// closing its connection to the desktop.
nlohmann::ordered_json call_joined_tool(std::string_view project_id, const nlohmann::json& id,
                                        const nlohmann::json& params, const std::stop_token& withdrawn) {
  namespace protocol = control::protocol;
  // value() throws on anything but an object, so params of another type are treated as having no
  // name.
  const nlohmann::json name = params.is_object() ? params.value("name", nlohmann::json()) : nlohmann::json();
  std::optional<protocol::Method> tool = tool_table::tool_named(name);
  if (!tool) return tool_table::unknown_tool(id, name);
  // Looked up on every call, since a project can leave the workspace while its token is still
  // unexpired. A lookup that fails gets the same answer.
  auto project = workspace_projects::find(project_id);
  if (!project || !*project) {
    return tool_table::call_answer(
        id, tl::unexpected(protocol::ControlError{protocol::ErrorCode::NotFound,
                                                  "the project of this join token is no longer in the workspace"}));
  }
  auto desktop = ControlClient::connect(control::paths::ControlPaths::from_env());
  if (!desktop) return tool_table::call_answer(id, tl::unexpected(desktop.error()));
  // Declared after desktop and so destroyed before it; the destructor waits for a callback running
  // on another thread, so hang_up never meets a destroyed connection. If the stop was requested
  // earlier, the callback runs right here and the call below finds the connection hung up.
  std::stop_callback hang_up(withdrawn, [&desktop] { desktop->hang_up(); });
  const tool_scope::JoinedProject joined = tool_scope::joined((*project)->id, (*project)->folder);
  const nlohmann::json arguments = params.value("arguments", nlohmann::json::object());
  return tool_table::call_answer(id, tool_scope::call(joined, *tool, arguments, *desktop));
}

}  // namespace

// Gives the place back when its holder goes, however the call ended. It points back at the
// WaitingPlaces that issued it, which must therefore outlive it.
WaitingPlaces::Place::~Place() {
  if (places_ != nullptr) places_->give_back(caller_);
}

// Both limits are checked before anything is counted, so a refusal changes nothing. The caller's
// own limit comes first and decides the message when both are reached.
tl::expected<WaitingPlaces::Place, std::string> WaitingPlaces::take(std::string_view caller) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(caller);
  if (held != held_.end() && held->second >= kPerCaller) {
    return tl::unexpected(std::to_string(kPerCaller) +
                          " approvals already wait for this join token, the most one join token may have; decide "
                          "or let some expire first");
  }
  if (in_all_ >= kInAll) {
    return tl::unexpected(std::to_string(kInAll) +
                          " approvals already wait through the engine, the most it keeps; decide or let some expire "
                          "first");
  }
  // An entry is made only once a place is granted, and give_back erases it at zero, so held_ does
  // not grow with callers that have nothing waiting.
  if (held == held_.end()) held = held_.emplace(std::string(caller), 0).first;
  ++held->second;
  ++in_all_;
  return Place(this, std::string(caller));
}

// Needs a caller that take has counted and not yet given back: the entry is used without a check
// that it exists.
void WaitingPlaces::give_back(const std::string& caller) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(caller);
  if (--held->second == 0) held_.erase(held);
  --in_all_;
}

Handled McpEndpoint::handle(std::string_view caller, std::string_view project_id,
                            const std::optional<std::string>& session_id, std::string_view body) {
  auto message = util::parse_strict(body);
  if (!message) return error_reply(kBodyNotJson);
  // Only a tools/call request comes back without an answer, so from here on the message is known
  // to be a request with an id.
  if (auto answer = answer_message(caller, session_id, *message)) return *std::move(answer);
  nlohmann::json id = (*message)["id"];
  nlohmann::json params = message->value("params", nlohmann::json());
  // The empty stop token can never be triggered, so a call that waits for nobody runs to its end
  // within this request.
  if (!tool_table::waits_for_a_person(params)) return json_reply(call_joined_tool(project_id, id, params, {}));
  auto place = waiting_.take(caller);
  if (!place) {
    // Told as the tool's own answer, under the request's id, rather than as an HTTP error.
    const control::protocol::ControlError busy{control::protocol::ErrorCode::Busy, std::move(place).error()};
    return json_reply(tool_table::call_answer(id, tl::unexpected(busy)));
  }
  // Runs after handle has returned, so it owns the project, id and params; project_id is only a
  // view and may be gone by then. The place travels beside it and stays taken for as long as the
  // WaitingCall holds it.
  auto answer = [project = std::string(project_id), id = std::move(id),
                 params = std::move(params)](const std::stop_token& withdrawn) {
    return json_reply(call_joined_tool(project, id, params, withdrawn));
  };
  return WaitingCall{std::move(answer), std::move(*place)};
}

// None means a tools/call, which has to go to handle. A body answered here must not go there as
// well: a second pass over an initialize would open another session.
std::optional<Reply> McpEndpoint::answer_from_memory(std::string_view caller,
                                                     const std::optional<std::string>& session_id,
                                                     std::string_view body) {
  auto message = util::parse_strict(body);
  if (!message) return error_reply(kBodyNotJson);
  return answer_message(caller, session_id, *message);
}

std::optional<Reply> McpEndpoint::answer_message(std::string_view caller, const std::optional<std::string>& session_id,
                                                 const nlohmann::json& message) {
  messages::Kind kind = messages::kind_of(message);
  if (kind == messages::Kind::Invalid) return error_reply(kNotJsonRpc);
  // Comes before the session checks because the client has no session until this is answered.
  if (kind == messages::Kind::Request && message["method"] == "initialize") return initialize(caller, message);
  if (!session_id) return error_reply(kNoSession);
  // A session opened by another caller is answered like one that does not exist.
  if (!known_session(caller, *session_id)) return error_reply(kUnknownSession);
  if (kind != messages::Kind::Request) return accepted();

  const nlohmann::json& id = message["id"];
  const std::string& method = message["method"].get_ref<const std::string&>();
  if (method == "ping") return result(id, nlohmann::ordered_json::object());
  // The list is asked for often and never changes: its text is written once.
  if (method == "tools/list") return Reply{200, messages::result_text(id, tool_table::list_result_text()), {}};
  if (method == "tools/call") return std::nullopt;
  return method_not_found(id);
}

// The id is drawn before the lock, so a failure leaves no trace. callers_ and order_ must change
// together: each new id enters both, and past kMaxSessions the one opened longest ago leaves both,
// however recently it was used. Its agent is then told that the session is unknown.
Reply McpEndpoint::initialize(std::string_view caller, const nlohmann::json& message) {
  auto session = random_token("", kSessionBytes);
  if (!session) return internal_error(session.error());
  {
    std::lock_guard lock(mutex_);
    callers_.emplace(*session, std::string(caller));
    order_.push_back(*session);
    if (order_.size() > kMaxSessions) {
      callers_.erase(order_.front());
      order_.pop_front();
    }
  }
  Reply reply = result(message["id"], messages::initialize_result(message));
  reply.headers.emplace_back("Mcp-Session-Id", *session);
  return reply;
}

bool McpEndpoint::known_session(std::string_view caller, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = callers_.find(session_id);
  return found != callers_.end() && found->second == caller;
}

}  // namespace corvandel::sidecar
