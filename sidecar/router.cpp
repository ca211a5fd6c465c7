/*
 * Decides who may call the local HTTP API and turns each admitted request into a reply. The MCP
 * path takes a join token bound to a project, a health check takes no token, and other requests
 * need the API token. After that check a path is cut into segments and matched against a table of
 * patterns and methods, whose handlers answer with JSON from the project, task, approval, spend
 * and token modules. The server can also ask for the caller check before it has read a body, and
 * for an answer from memory, so both entry points repeat the checks they depend on.
 */
#include "sidecar/router.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/product.h"
#include "core/spend/cost_cap/cost_cap.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/project_id.h"
#include "sidecar/engine_approvals.h"
#include "sidecar/secrets.h"
#include "sidecar/workspace_projects.h"

namespace corvandel::sidecar {

namespace {

using workspace_projects::Project;

constexpr std::string_view kApiPathPrefix = "/v0/";
// An MCP message answered from memory is parsed on the server's event
// loop, which serves every connection: only a small one.
constexpr std::size_t kMcpFromMemoryBytes = 4 * 1024;
// Stands for one path segment that v0::is_path_id accepts.
constexpr std::string_view kIdSegment = ":id";

// Cuts at each slash and keeps empty parts: "projects/p1/tasks" gives three segments, "tasks/"
// gives "tasks" and an empty one, and empty text gives one empty segment. A trailing slash
// therefore changes the count and matches no pattern. The parts are views, so the text must
// outlive them.
std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

bool path_matches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& segments) {
  if (segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool same = pattern[i] == kIdSegment ? v0::is_path_id(segments[i]) : pattern[i] == segments[i];
    if (!same) return false;
  }
  return true;
}

// An empty value counts as missing: "after=" reads like no parameter at all, and "after=&after=7"
// gives 7. The view points into the request.
std::optional<std::string_view> query_value(const Request& request, std::string_view key) {
  for (const auto& [name, value] : request.query) {
    if (name == key && !value.empty()) return std::string_view(value);
  }
  return std::nullopt;
}

// HEAD asks what GET would answer, without the body (the server drops it).
std::string_view effective_method(const Request& request) {
  return request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
}

bool is_health_check(const Request& request) {
  return request.path == "/v0/health" && effective_method(request) == "GET";
}

Reply wrong_method(std::string_view allowed) {
  Reply reply = error_reply(kWrongMethod);
  reply.headers.emplace_back("Allow", std::string(allowed));
  return reply;
}

// The recent project that the path's id names, else the answer to give.
tl::expected<Project, Reply> project_named(std::string_view id) {
  auto project = workspace_projects::find(id);
  // A lookup that fails and a lookup that finds nothing get different answers, so a storage
  // problem is not reported as an unknown project.
  if (!project) return tl::unexpected(internal_error(project.error()));
  if (!*project) return tl::unexpected(error_reply(kUnknownProject));
  return std::move(**project);
}

}  // namespace

struct Router::Route {
  std::string_view pattern;
  std::string_view method;
  Handler handler;
};

// The digest is computed from the member because the parameter has already been moved from.
// Members are initialized in the order of their declaration, so the class must declare api_token_
// before api_token_digest_.
Router::Router(std::string api_token, std::filesystem::path join_token_file, std::unique_ptr<tasks::Tasks> tasks)
    : api_token_(std::move(api_token)),
      api_token_digest_(util::sha256(api_token_)),
      join_tokens_(std::move(join_token_file)),
      tasks_(std::move(tasks)) {}

Handled Router::handle(const Request& request) {
  // The MCP endpoint refuses the callers refuse_caller would, and needs
  // the join token's project besides: it looks the token up once.
  if (request.path == "/v0/mcp") return mcp(request);
  if (auto refused = refuse_caller(request)) return *std::move(refused);
  if (is_health_check(request)) return health(request, {});
  // Reached only after the token check, so a caller without a token learns nothing about which
  // paths exist: it gets the unauthorized reply for an unknown path too.
  if (!request.path.starts_with(kApiPathPrefix)) return error_reply(kNotFound);
  return route(request, split_path(std::string_view(request.path).substr(kApiPathPrefix.size())));
}

std::optional<Reply> Router::refuse_caller(const Request& head) {
  if (is_open(head)) return std::nullopt;
  // The two kinds of token are not interchangeable: the MCP path is checked against join tokens
  // alone, any other path against the API token alone.
  bool allowed = head.path == "/v0/mcp" ? join_token_project(head).has_value() : has_api_token(head);
  if (!allowed) return error_reply(kUnauthorized);
  return std::nullopt;
}

bool Router::is_open(const Request& head) { return is_health_check(head); }

bool Router::has_api_token(const Request& request) const {
  if (!request.authorization) return false;
  auto token = bearer_token(*request.authorization);
  // Both sides are SHA-256 digests, so the comparison works on values of equal length whatever the
  // caller sent.
  return token && util::same_digest(util::sha256(*token), api_token_digest_);
}

// Gives none for a missing header, a header without a bearer token, and a token store that cannot
// be read. The last is logged and then refused like the others, so a storage failure does not let
// a caller in.
std::optional<std::string> Router::join_token_project(const Request& request) {
  auto token = request.authorization ? bearer_token(*request.authorization) : std::nullopt;
  if (!token) return std::nullopt;
  auto project = join_tokens_.project_of(*token);
  if (!project) {
    log_unreadable_tokens(project.error());
    return std::nullopt;
  }
  return *project;
}

void Router::log_unreadable_tokens(const Error& error) {
  std::string message = error.full_message();
  std::lock_guard lock(logged_mutex_);
  // Only a change of message is printed: failures A, A, B, A give three lines. The lock spans the
  // comparison, the print and the store, so two threads with the same failure print one line
  // between them.
  if (message == logged_) return;
  std::cerr << "corvandel api: join tokens cannot be checked; callers holding one are refused: " << message
            << std::endl;
  logged_ = std::move(message);
}

Reply Router::route(const Request& request, const Segments& segments) {
  // Handlers take the id from segments[1] without checking it again, which holds because each
  // pattern with an id has it in second place and path_matches has already tested its length and
  // form. Keep new patterns to that shape.
  static const Route kRoutes[] = {
      {"health", "GET", &Router::health},
      {"workspace", "GET", &Router::workspace},
      {"projects", "GET", &Router::projects},
      {"projects/:id/stream", "GET", &Router::stream},
      {"projects/:id/tasks", "GET", &Router::project_tasks},
      {"projects/:id/tasks", "POST", &Router::create_task},
      {"tasks/:id", "GET", &Router::task},
      {"tasks/:id/run", "POST", &Router::run_task},
      {"dots", "GET", &Router::dots},
      {"dots/:id/sign-in", "POST", &Router::sign_in},
      {"approvals", "GET", &Router::approvals},
      {"approvals/:id", "POST", &Router::decide_approval},
      {"spend", "GET", &Router::spend},
      {"join-tokens", "POST", &Router::join_token},
  };
  // Collects the methods of entries whose path fits but whose method does not. DELETE on
  // "projects/p1/tasks" passes both entries and answers with "Allow: GET, POST"; if no path fits,
  // this stays empty and the reply is not found.
  std::string allowed;
  for (const Route& known : kRoutes) {
    if (!path_matches(split_path(known.pattern), segments)) continue;
    // A HEAD request runs the GET handler. The health entry is met here only by other methods,
    // since handle answers its GET and HEAD first.
    if (effective_method(request) == known.method) return (this->*known.handler)(request, segments);
    allowed += (allowed.empty() ? "" : ", ") + std::string(known.method);
  }
  if (!allowed.empty()) return wrong_method(allowed);
  return error_reply(kNotFound);
}

// None means the request has no answer here and must go through handle. A refused MCP caller does
// get its reply here. The size limit is inclusive: a body of 4096 bytes may be answered, one of
// 4097 is passed on before its token is looked up.
std::optional<Reply> Router::answer_from_memory(const Request& request) {
  if (is_health_check(request)) return health(request, {});
  if (request.path != "/v0/mcp" || request.body.size() > kMcpFromMemoryBytes) return std::nullopt;
  auto asking = mcp_caller(request);
  if (!asking) return std::move(asking).error();
  return mcp_.answer_from_memory(asking->caller, request.mcp_session_id, request.body);
}

tl::expected<Router::McpCaller, Reply> Router::mcp_caller(const Request& request) {
  // refuse_caller let only a live join token of a project through before
  // the body was read; one that expired meanwhile is refused here.
  std::optional<std::string> project = join_token_project(request);
  // The token is judged before the method, so a GET without a valid token is unauthorized rather
  // than told to use POST.
  if (!project) return tl::unexpected(error_reply(kUnauthorized));
  if (request.method != "POST") return tl::unexpected(wrong_method("POST"));
  // Both the header and its token are known to be present, because join_token_project gives a
  // project only after reading them. The caller is identified by the token's digest, so two tokens
  // of one project are two callers and the token text is not handed on.
  std::string_view token = bearer_token(*request.authorization).value();
  return McpCaller{*std::move(project), util::sha256_hex(token)};
}

Handled Router::mcp(const Request& request) {
  auto asking = mcp_caller(request);
  if (!asking) return std::move(asking).error();
  return mcp_.handle(asking->caller, asking->project_id, request.mcp_session_id, request.body);
}

Reply Router::health(const Request&, const Segments&) { return json_reply({{"ok", true}}); }

Reply Router::workspace(const Request&, const Segments&) {
  auto projects = workspace_projects::recent_projects();
  if (!projects) return internal_error(projects.error());
  return json_reply({{"version", util::kProductVersion}, {"counts", {{"projects", projects->size()}}}});
}

Reply Router::projects(const Request&, const Segments&) {
  auto projects = workspace_projects::recent_projects();
  if (!projects) return internal_error(projects.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Project& project : *projects) {
    list.push_back({{"id", project.id},
                    {"name", project.row.name},
                    {"path", project.row.path},
                    {"last_opened_unix_ms", project.row.last_opened_unix_ms},
                    {"available", project.row.available}});
  }
  return json_reply({{"projects", std::move(list)}});
}

// Answers with one finished page of events, not an open connection; "more" is passed on from the
// feed. A malformed "after" is refused before the project is looked up, while a missing or empty
// one reaches the feed as none.
Reply Router::stream(const Request& request, const Segments& segments) {
  std::optional<std::uint64_t> after;
  if (auto text = query_value(request, "after")) {
    after = v0::feed::parse_event_id(*text);
    if (!after) return error_reply(kBadEventId);
  }
  auto project = project_named(segments[1]);
  if (!project) return std::move(project).error();
  auto page = v0::feed::read_after(project->id, after);
  if (!page) return internal_error(page.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const nlohmann::json& event : page->events) list.push_back(nlohmann::ordered_json(event));
  return json_reply({{"events", std::move(list)}, {"more", page->more}});
}

Reply Router::project_tasks(const Request&, const Segments& segments) {
  auto project = project_named(segments[1]);
  if (!project) return std::move(project).error();
  return tasks_->list(*project);
}

// The project is resolved before the body is looked at, so an unknown project is reported even
// when the body is malformed.
Reply Router::create_task(const Request& request, const Segments& segments) {
  auto project = project_named(segments[1]);
  if (!project) return std::move(project).error();
  return tasks_->create(*project, request.body);
}

Reply Router::task(const Request&, const Segments& segments) { return tasks_->get(segments[1]); }

Reply Router::run_task(const Request&, const Segments& segments) { return tasks_->run(segments[1]); }

Reply Router::dots(const Request&, const Segments&) { return dot_agents_.list(); }

Reply Router::sign_in(const Request&, const Segments& segments) { return dot_agents_.sign_in(segments[1]); }

Reply Router::approvals(const Request& request, const Segments&) {
  return engine_approvals::list(query_value(request, "status"), query_value(request, "cursor"));
}

Reply Router::decide_approval(const Request& request, const Segments& segments) {
  // This call needs the token's text, which is why the router keeps it beside the digest that
  // has_api_token compares.
  return engine_approvals::decide(segments[1], request.body, api_token_);
}

Reply Router::spend(const Request&, const Segments&) {
  auto projects = workspace_projects::recent_projects();
  if (!projects) return internal_error(projects.error());
  cost_cap::CapConfig caps = cost_cap::load_cap_config();
  // Read once before the loop, so that all projects are summed for the same day even if midnight
  // passes meanwhile. Totals of 1.25 and 0.50 give a "today_usd" of 1.75, which covers the recent
  // projects only.
  std::string day = cost_cap::today();
  double total = 0;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Project& project : *projects) {
    double spent = cost_cap::day_total(project.folder, day);
    total += spent;
    list.push_back({{"id", project.id}, {"today_usd", spent}});
  }
  nlohmann::ordered_json cap_values = {{"session_usd", caps.session_cap_usd}, {"day_usd", caps.day_cap_usd}};
  return json_reply({{"day", day}, {"caps", std::move(cap_values)}, {"today_usd", total}, {"projects", std::move(list)}});
}

Reply Router::join_token(const Request& request, const Segments&) {
  auto body = util::parse_strict(request.body);
  if (!body) return error_reply(kBodyNotJson);
  if (!body->is_object()) return error_reply(kBodyNotObject);
  auto id = body->find("project_id");
  // The order matters: the iterator must be valid before it is read, and get_ref throws unless the
  // value is a string.
  if (id == body->end() || !id->is_string() || !v0::is_path_id(id->get_ref<const std::string&>())) {
    return error_reply(kBadProjectId);
  }
  // The token is issued only for a project that was found, under the id of the found record rather
  // than the text the caller sent.
  auto project = project_named(id->get_ref<const std::string&>());
  if (!project) return std::move(project).error();
  auto issued = join_tokens_.issue(project->id);
  if (!issued) return internal_error(issued.error());
  return json_reply({{"token", issued->token}, {"project_id", issued->project_id}, {"expires_at", issued->expires_at}});
}

}  // namespace corvandel::sidecar
