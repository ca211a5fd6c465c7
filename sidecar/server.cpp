// The HTTP layer: cpp-httplib, in this file only.
#include <fcntl.h>
#include <sys/socket.h>

#include <iostream>
#include <optional>
#include <string>

#include <httplib.h>

#include "core/base/util/private_write.h"
#include "core/base/util/paths.h"
#include "core/work/v0/port.h"
#include "core/work/v0/store.h"
#include "sidecar/api.h"
#include "sidecar/router.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

// MCP messages may be this large (the desktop's relay forwards up to it);
// every other body is far smaller.
constexpr std::size_t kMaxBodyBytes = 256 * 1024;
constexpr std::size_t kApiTokenBytes = 32;

// The library's default adds SO_REUSEPORT, which would let a second engine
// bind the same port and take half the connections.
void listen_socket_options(int socket) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::fcntl(socket, F_SETFD, FD_CLOEXEC);
}

std::optional<std::string> header(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

Request to_request(const httplib::Request& request) {
  Request out;
  out.method = request.method;
  out.path = request.path;
  for (const auto& [key, value] : request.params) out.query.emplace_back(key, value);
  out.authorization = header(request, "Authorization");
  out.mcp_session_id = header(request, "Mcp-Session-Id");
  out.body = request.body;
  return out;
}

void write_reply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (!reply.body.empty()) response.set_content(reply.body, "application/json");
}

void route_everything(httplib::Server& server, Router& router) {
  auto handler = [&router](const httplib::Request& request, httplib::Response& response) {
    write_reply(router.handle(to_request(request)), response);
  };
  server.Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);
  // Errors the library answers by itself get the same body as ours.
  httplib::Server::HandlerWithResponse errors = [](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    write_reply(library_error(response.status), response);
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(std::move(errors));
}

int fail_with(const std::string& sentence) {
  std::cerr << "corvandel api: " << sentence << std::endl;
  return 1;
}

}  // namespace

int run_api() {
  std::uint16_t port = v0::engine_port();
  auto token = random_token("", kApiTokenBytes);
  if (!token) return fail_with(token.error().full_message());
  Router router(*token, v0::store::Store::home_dir() / "engine" / "join-tokens.json");

  httplib::Server server;
  server.set_socket_options(listen_socket_options);
  server.set_payload_max_length(kMaxBodyBytes);
  route_everything(server, router);
  if (!server.bind_to_port("127.0.0.1", port)) {
    return fail_with("cannot listen on 127.0.0.1 port " + std::to_string(port) +
                     "; another program (or engine) may be using it.");
  }
  std::filesystem::path token_path = v0::store::Store::token_path();
  if (auto written = util::write_nofollow_atomic(token_path, *token + "\n"); !written) {
    return fail_with("cannot write " + util::path_text(token_path) + ": " + written.error().full_message());
  }
  if (!server.listen_after_bind()) return fail_with("the server stopped with an error.");
  return 0;
}

}  // namespace corvandel::sidecar
