// The engine's routes under "/v0/": what each answers, and who may ask.
// GET /v0/health is open; /v0/mcp takes a join token; every other route
// takes the engine's own token. A caller without it is answered 401 and
// nothing more: why a token could not be checked goes to the log. A bad
// id, body or query is answered 4xx before anything changes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/util/digest.h"
#include "sidecar/answers.h"
#include "sidecar/dot_agents.h"
#include "sidecar/join_tokens.h"
#include "sidecar/mcp.h"
#include "sidecar/tasks.h"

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
  Router(std::string api_token, std::filesystem::path join_token_file, std::unique_ptr<tasks::Tasks> tasks);

  // Thread-safe, as both below: the server calls them from several
  // threads at once. A call that waits for a person comes back to be
  // answered off the server's workers (mcp.h).
  Handled handle(const Request& request);
  // The answer for a caller without the token its path takes, given
  // before its body is read (`head` has none yet); none when the request
  // may go on. handle() refuses the same callers.
  std::optional<Reply> refuse_caller(const Request& head);
  // Whether the request's path takes no token (the health check).
  static bool is_open(const Request& head);
  // The answer handle() gives, when it needs no more than memory and a
  // look at the join tokens' file: the health check, and the MCP messages
  // of a few KiB other than tool calls. The server gives these without
  // handing them to a worker; none for the rest.
  std::optional<Reply> answer_from_memory(const Request& request);

 private:
  using Segments = std::vector<std::string_view>;
  using Handler = Reply (Router::*)(const Request&, const Segments&);
  struct Route;

  bool has_api_token(const Request& request) const;
  // The project of the request's join token, if it holds a live one.
  std::optional<std::string> join_token_project(const Request& request);
  void log_unreadable_tokens(const Error& error);
  Reply route(const Request& request, const Segments& segments);
  struct McpCaller {
    std::string project_id;
    std::string caller;  // the digest of its join token
  };
  // Who asks the MCP endpoint, or the answer that refuses the request.
  tl::expected<McpCaller, Reply> mcp_caller(const Request& request);
  Handled mcp(const Request& request);

  Reply health(const Request&, const Segments&);
  Reply workspace(const Request&, const Segments&);
  Reply projects(const Request&, const Segments&);
  Reply stream(const Request& request, const Segments& segments);
  Reply project_tasks(const Request& request, const Segments& segments);
  Reply create_task(const Request& request, const Segments& segments);
  Reply task(const Request&, const Segments& segments);
  Reply run_task(const Request&, const Segments& segments);
  Reply dots(const Request&, const Segments&);
  Reply sign_in(const Request&, const Segments& segments);
  Reply approvals(const Request& request, const Segments&);
  Reply decide_approval(const Request& request, const Segments& segments);
  Reply spend(const Request&, const Segments&);
  Reply join_token(const Request& request, const Segments&);

  std::string api_token_;
  util::Sha256 api_token_digest_;
  JoinTokens join_tokens_;
  McpEndpoint mcp_;
  DotAgents dot_agents_;
  std::unique_ptr<tasks::Tasks> tasks_;
  // The last failure to read the join tokens that went to the log, so that
  // callers cannot fill it with the same line.
  std::mutex logged_mutex_;
  std::string logged_;
};

}  // namespace corvandel::sidecar
