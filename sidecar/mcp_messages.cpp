/*
 * Sorts parsed JSON-RPC messages into kinds and builds the answers to them. The builders copy the
 * id they are given without checking it, so a caller runs kind_of first and takes "id" and
 * "method" from a message it calls a request. No state is kept between calls.
 */
#include "sidecar/mcp_messages.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/product.h"

namespace corvandel::sidecar::mcp_messages {

namespace {

// The versions of the protocol these servers speak, newest first.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Missing or misshapen params and an unknown version all end at the newest entry, so a malformed
// initialize is still answered. The view returned points into the static table, not into the
// message.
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

}  // namespace

Kind kind_of(const nlohmann::json& message) {
  if (!message.is_object()) return Kind::Invalid;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return Kind::Invalid;
  auto id = message.find("id");
  bool has_id = id != message.end();
  // An id that is present but null is invalid rather than a notification, and so is 1.5; 7 and "7"
  // both pass.
  if (has_id && !id->is_string() && !id->is_number_integer()) return Kind::Invalid;
  auto method = message.find("method");
  if (method == message.end()) {
    bool answers = message.contains("result") || message.contains("error");
    return has_id && answers ? Kind::Response : Kind::Invalid;
  }
  if (!method->is_string()) return Kind::Invalid;
  return has_id ? Kind::Request : Kind::Notification;
}

nlohmann::ordered_json result(const nlohmann::json& id, nlohmann::ordered_json value) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}};
}

// The value is spliced in unparsed, so it must already be valid JSON: id 7 with value {} gives
// {"jsonrpc":"2.0","id":7,"result":{}}. The 1 in the reserved size is the closing brace.
std::string result_text(const nlohmann::json& id, std::string_view value_text) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  const std::string id_text = util::to_compact(id);
  std::string text;
  text.reserve(kHead.size() + id_text.size() + kResult.size() + value_text.size() + 1);
  text.append(kHead).append(id_text).append(kResult).append(value_text).push_back('}');
  return text;
}

nlohmann::ordered_json error(const nlohmann::json& id, int code, std::string_view message) {
  nlohmann::ordered_json body = {{"code", code}, {"message", message}};
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

nlohmann::ordered_json initialize_result(const nlohmann::json& message) {
  return {
      {"protocolVersion", agreed_version(message)},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "corvandel"}, {"version", util::kProductVersion}}},
  };
}

}  // namespace corvandel::sidecar::mcp_messages
