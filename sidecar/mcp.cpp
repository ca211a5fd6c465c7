#include "sidecar/mcp.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "sidecar/mcp_messages.h"
#include "sidecar/secrets.h"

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

Reply accepted() { return Reply{202, {}, {}}; }

}  // namespace

Reply McpEndpoint::handle(std::string_view caller, const std::optional<std::string>& session_id,
                          std::string_view body) {
  auto message = util::parse_strict(body);
  if (!message) return error_reply(kBodyNotJson);
  messages::Kind kind = messages::kind_of(*message);
  if (kind == messages::Kind::Invalid) return error_reply(kNotJsonRpc);
  if (kind == messages::Kind::Request && (*message)["method"] == "initialize") return initialize(caller, *message);
  if (!session_id) return error_reply(kNoSession);
  if (!known_session(caller, *session_id)) return error_reply(kUnknownSession);
  if (kind != messages::Kind::Request) return accepted();

  const nlohmann::json& id = (*message)["id"];
  const std::string& method = (*message)["method"].get_ref<const std::string&>();
  if (method == "ping") return result(id, nlohmann::ordered_json::object());
  if (method == "tools/list") return result(id, {{"tools", nlohmann::ordered_json::array()}});
  return method_not_found(id);
}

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
