/*
 * Carries one MCP message from the page to the local engine over a fresh loopback connection and
 * returns the engine's answer as JSON. The command handler packs its arguments into an McpRequest
 * and runs relay_mcp on the blocking pool, since the exchange holds its thread. There
 * check_request comes before any network step, and request_bytes depends on it, copying the fields
 * into the header lines as they stand. The wire functions then connect, exchange and split the
 * reply. Nothing is kept between calls: an MCP session id travels in the request and the reply.
 */
#include "src/engine_mcp/mcp.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/base/util/text.h"
#include "src/engine/blocking.h"
#include "src/engine/engine.h"
#include "src/engine_wire/wire.h"
#include "src/shell/command_args.h"

namespace corvandel::engine::mcp {
namespace {

constexpr std::chrono::seconds kTimeout{30};
constexpr std::string_view kTokenPrefix = "cvjt_";
// Both bounds include the five bytes of kTokenPrefix (5 + 8 = 13, 5 + 256 = 261), so a prefix of
// another length must move them too.
constexpr std::size_t kShortestToken = 13;
constexpr std::size_t kLongestToken = 261;
constexpr std::size_t kLongestHeader = 256;

// An absent header passes, but a present, empty one does not. CR and LF lie below 0x20, so a value
// that passes cannot end its line in request_bytes and begin another header.
bool printable_header(const std::optional<std::string>& value) {
  if (!value) return true;
  return !value->empty() && value->size() <= kLongestHeader &&
         std::all_of(value->begin(), value->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool bearer_token(std::string_view token) {
  // The prefix test must stay ahead of all_of: it ensures that begin() plus the prefix length is
  // still inside the token.
  return token.size() >= kShortestToken && token.size() <= kLongestToken && token.starts_with(kTokenPrefix) &&
         std::all_of(token.begin() + kTokenPrefix.size(), token.end(), token_byte);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json reply_json(const McpReply& reply) {
  return {{"status", reply.status},
          {"body", reply.body},
          {"content_type", optional_text(reply.content_type)},
          {"session_id", optional_text(reply.session_id)}};
}

tl::expected<void, std::string> check_request(const McpRequest& request) {
  // The size limit counts bytes and includes its end: a body of 262144 bytes passes, one of 262145
  // is refused. The body is not parsed here.
  if (!printable_header(request.session_id) || !printable_header(request.protocol_version) ||
      !bearer_token(request.bearer) || request.body.size() > kMaxBody) {
    return tl::unexpected<std::string>(kRefused);
  }
  return {};
}

std::string request_bytes(std::uint16_t port, const McpRequest& request) {
  constexpr std::string_view kEnd = "\r\n";
  std::string bytes;
  bytes.reserve(256 + request.bearer.size() + request.body.size());
  bytes.append("POST /v0/mcp HTTP/1.1").append(kEnd);
  bytes.append("Host: 127.0.0.1:").append(std::to_string(port)).append(kEnd);
  bytes.append("Authorization: Bearer ").append(request.bearer).append(kEnd);
  bytes.append("Content-Type: application/json").append(kEnd);
  bytes.append("Accept: application/json, text/event-stream").append(kEnd);
  // converse reads until the engine closes, so a connection kept open would leave it waiting after
  // a complete reply.
  bytes.append("Connection: close").append(kEnd);
  if (request.session_id) bytes.append("Mcp-Session-Id: ").append(*request.session_id).append(kEnd);
  if (request.protocol_version) bytes.append("MCP-Protocol-Version: ").append(*request.protocol_version).append(kEnd);
  bytes.append("Content-Length: ").append(std::to_string(request.body.size())).append(kEnd);
  bytes.append(kEnd);
  bytes.append(request.body);
  return bytes;
}

tl::expected<McpReply, std::string> relay_mcp(std::uint16_t port, const McpRequest& request) {
  if (auto checked = check_request(request); !checked) return tl::unexpected(std::move(checked).error());
  auto unreachable = tl::unexpected<std::string>(wire::kUnreachable);
  auto stream = wire::connect(port);
  if (!stream) return unreachable;
  auto reply = wire::converse(std::move(*stream), request_bytes(port, request), request_wait(port, kTimeout));
  if (!reply) return tl::unexpected(wire::failure_text(reply.error(), port));
  // The split body is a view into *reply, so reply must stay alive until the McpReply below is
  // built.
  std::optional<wire::SplitReply> split = wire::split_reply(*reply);
  if (!split) return unreachable;
  // Header names are looked up in lower case because split_reply stores them so and header()
  // compares exactly.
  return McpReply{split->status, util::lossy_utf8(split->body), split->header("content-type"),
                  split->header("mcp-session-id")};
}

void register_engine_mcp(shell::CommandTable& table) {
  shell::add_async(table, "engine_mcp",
                   shell::params(shell::app(), shell::arg<std::string>("bearer"), shell::arg<std::string>("body"),
                                 shell::optional_arg<std::string>("sessionId"),
                                 shell::optional_arg<std::string>("protocolVersion")),
                   [](shell::App& app, std::string bearer, std::string body, std::optional<std::string> session_id,
                      std::optional<std::string> protocol_version) -> shell::Outcome<nlohmann::ordered_json> {
                     McpRequest request{std::move(bearer), std::move(body), std::move(session_id),
                                        std::move(protocol_version)};
                     // The lambda borrows request from this frame, so it may run only while this
                     // call has not returned.
                     auto reply = on_blocking_pool(app, wire::kUnreachable,
                                                   [&] { return relay_mcp(engine_port(), request); });
                     if (!reply) return shell::Failure(std::move(reply).error());
                     return reply_json(*reply);
                   });
}

}  // namespace corvandel::engine::mcp
