#include "sidecar/mcp.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/product.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

// The versions of the protocol this endpoint speaks, newest first.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr int kMethodNotFound = -32601;
constexpr std::size_t kSessionBytes = 32;

enum class Kind { Request, Notification, Response, Invalid };

Kind kind_of(const nlohmann::json& message) {
  if (!message.is_object()) return Kind::Invalid;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return Kind::Invalid;
  auto id = message.find("id");
  bool has_id = id != message.end();
  if (has_id && !id->is_string() && !id->is_number_integer()) return Kind::Invalid;
  auto method = message.find("method");
  if (method == message.end()) {
    bool answers = message.contains("result") || message.contains("error");
    return has_id && answers ? Kind::Response : Kind::Invalid;
  }
  if (!method->is_string()) return Kind::Invalid;
  return has_id ? Kind::Request : Kind::Notification;
}

std::string_view agreed_version(const nlohmann::json& message) {
  auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    auto asked = params->find("protocolVersion");
    if (asked != params->end() && asked->is_string()) {
      auto known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked->get<std::string>());
      if (known != kProtocolVersions.end()) return *known;
    }
  }
  return kProtocolVersions.front();
}

Reply result(const nlohmann::json& id, nlohmann::ordered_json value) {
  return json_reply({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}});
}

Reply method_not_found(const nlohmann::json& id) {
  nlohmann::ordered_json error = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  return json_reply({{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

Reply accepted() { return Reply{202, {}, {}}; }

}  // namespace

Reply McpEndpoint::handle(std::string_view caller, const std::optional<std::string>& session_id,
                          std::string_view body) {
  auto message = util::parse_strict(body);
  if (!message) return error_reply(kBodyNotJson);
  Kind kind = kind_of(*message);
  if (kind == Kind::Invalid) return error_reply(kNotJsonRpc);
  if (kind == Kind::Request && (*message)["method"] == "initialize") return initialize(caller, *message);
  if (!session_id) return error_reply(kNoSession);
  if (!known_session(caller, *session_id)) return error_reply(kUnknownSession);
  if (kind != Kind::Request) return accepted();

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
  nlohmann::ordered_json answer = {
      {"protocolVersion", agreed_version(message)},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "corvandel"}, {"version", util::kProductVersion}}},
  };
  Reply reply = result(message["id"], std::move(answer));
  reply.headers.emplace_back("Mcp-Session-Id", *session);
  return reply;
}

bool McpEndpoint::known_session(std::string_view caller, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = callers_.find(session_id);
  return found != callers_.end() && found->second == caller;
}

}  // namespace corvandel::sidecar
