// The engine's routes under "/v0/": what each answers, and who may ask.
// GET /v0/health is open; /v0/mcp takes a join token; every other route
// takes the engine's own token. Routes of subsystems that have not landed
// (dots, tasks, approvals) answer 503.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/util/digest.h"
#include "sidecar/answers.h"
#include "sidecar/join_tokens.h"
#include "sidecar/mcp.h"

namespace corvandel::sidecar {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> authorization;
  std::optional<std::string> mcp_session_id;
  std::string body;
};

class Router {
 public:
  // `api_token` is the engine's own token, as written to api.token.
  Router(std::string_view api_token, std::filesystem::path join_token_file);

  // Thread-safe: the server calls it from several threads at once.
  Reply handle(const Request& request);

 private:
  using Segments = std::vector<std::string_view>;
  using Handler = Reply (Router::*)(const Request&, const Segments&);
  struct Route;

  bool has_api_token(const Request& request) const;
  Reply route(const Request& request, const Segments& segments);
  Reply mcp(const Request& request);

  Reply health(const Request&, const Segments&);
  Reply workspace(const Request&, const Segments&);
  Reply projects(const Request&, const Segments&);
  Reply stream(const Request& request, const Segments& segments);
  Reply spend(const Request&, const Segments&);
  Reply join_token(const Request& request, const Segments&);

  util::Sha256 api_token_digest_;
  JoinTokens join_tokens_;
  McpEndpoint mcp_;
};

}  // namespace corvandel::sidecar
