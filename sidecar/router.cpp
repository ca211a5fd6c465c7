#include "sidecar/router.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/product.h"
#include "core/spend/cost_cap/cost_cap.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/project_id.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

constexpr std::string_view kPrefix = "/v0/";
// Stands for one path segment that v0::is_path_id accepts.
constexpr std::string_view kIdSegment = ":id";

struct Project {
  std::string id;
  std::filesystem::path folder;
  recent::RecentProject row;
};

// The recent projects as the desktop recorded them, newest first.
Result<std::vector<Project>> recent_projects() {
  recent::Store store = TRY(recent::RecentStore::read(recent::store_path()));
  std::vector<recent::RecentProject> rows = recent::RecentStore::list(store);
  std::vector<Project> projects;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::filesystem::path& folder = store.projects[i].path;
    projects.push_back(Project{v0::project_id(folder), folder, std::move(rows[i])});
  }
  return projects;
}

bool lists(const std::vector<Project>& projects, std::string_view id) {
  return std::any_of(projects.begin(), projects.end(), [&](const Project& project) { return project.id == id; });
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

bool matches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& segments,
             bool as_prefix) {
  if (as_prefix ? segments.size() < pattern.size() : segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool ok = pattern[i] == kIdSegment ? v0::is_path_id(segments[i]) : pattern[i] == segments[i];
    if (!ok) return false;
  }
  return true;
}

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

}  // namespace

struct Router::Route {
  std::string_view pattern;
  std::string_view method;
  Handler handler;
};

Router::Router(std::string_view api_token, std::filesystem::path join_token_file)
    : api_token_digest_(util::sha256(api_token)), join_tokens_(std::move(join_token_file)) {}

Reply Router::handle(const Request& request) {
  if (auto refused = refuse_caller(request)) return *std::move(refused);
  if (is_health_check(request)) return health(request, {});
  if (request.path == "/v0/mcp") return mcp(request);
  if (!request.path.starts_with(kPrefix)) return error_reply(kNotFound);
  return route(request, split(std::string_view(request.path).substr(kPrefix.size())));
}

std::optional<Reply> Router::refuse_caller(const Request& head) {
  if (is_health_check(head)) return std::nullopt;
  bool allowed = head.path == "/v0/mcp" ? has_join_token(head) : has_api_token(head);
  if (!allowed) return error_reply(kUnauthorized);
  return std::nullopt;
}

bool Router::has_api_token(const Request& request) const {
  if (!request.authorization) return false;
  auto token = bearer_token(*request.authorization);
  return token && util::same_digest(util::sha256(*token), api_token_digest_);
}

bool Router::has_join_token(const Request& request) {
  auto token = request.authorization ? bearer_token(*request.authorization) : std::nullopt;
  if (!token) return false;
  auto project = join_tokens_.project_of(*token);
  if (!project) {
    log_unreadable_tokens(project.error());
    return false;
  }
  return project->has_value();
}

void Router::log_unreadable_tokens(const Error& error) {
  std::string message = error.full_message();
  std::lock_guard lock(logged_mutex_);
  if (message == logged_) return;
  std::cerr << "corvandel api: join tokens cannot be checked; callers holding one are refused: " << message
            << std::endl;
  logged_ = std::move(message);
}

Reply Router::route(const Request& request, const Segments& segments) {
  static const Route kRoutes[] = {
      {"health", "GET", &Router::health},
      {"workspace", "GET", &Router::workspace},
      {"projects", "GET", &Router::projects},
      {"projects/:id/stream", "GET", &Router::stream},
      {"spend", "GET", &Router::spend},
      {"join-tokens", "POST", &Router::join_token},
  };
  static const std::pair<std::string_view, ErrorAnswer> kNotLanded[] = {
      {"dots", kDotsUnavailable},
      {"tasks", kTasksUnavailable},
      {"projects/:id/tasks", kTasksUnavailable},
      {"approvals", kApprovalsUnavailable},
  };
  for (const Route& known : kRoutes) {
    if (!matches(split(known.pattern), segments, false)) continue;
    if (effective_method(request) != known.method) return wrong_method(known.method);
    return (this->*known.handler)(request, segments);
  }
  for (const auto& [pattern, answer] : kNotLanded) {
    if (matches(split(pattern), segments, true)) return error_reply(answer);
  }
  return error_reply(kNotFound);
}

Reply Router::mcp(const Request& request) {
  if (request.method != "POST") return wrong_method("POST");
  // refuse_caller let only a join token of a project through.
  std::string_view token = bearer_token(*request.authorization).value();
  return mcp_.handle(util::sha256_hex(token), request.mcp_session_id, request.body);
}

Reply Router::health(const Request&, const Segments&) { return json_reply({{"ok", true}}); }

Reply Router::workspace(const Request&, const Segments&) {
  auto projects = recent_projects();
  if (!projects) return internal_error(projects.error());
  return json_reply({{"version", util::kProductVersion}, {"counts", {{"projects", projects->size()}}}});
}

Reply Router::projects(const Request&, const Segments&) {
  auto projects = recent_projects();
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

Reply Router::stream(const Request& request, const Segments& segments) {
  auto projects = recent_projects();
  if (!projects) return internal_error(projects.error());
  std::string_view id = segments[1];
  if (!lists(*projects, id)) return error_reply(kUnknownProject);
  auto events = v0::feed::read_after(id, query_value(request, "after"));
  if (!events) return internal_error(events.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const nlohmann::json& event : *events) list.push_back(nlohmann::ordered_json(event));
  return json_reply({{"events", std::move(list)}});
}

Reply Router::spend(const Request&, const Segments&) {
  auto projects = recent_projects();
  if (!projects) return internal_error(projects.error());
  cost_cap::CapConfig caps = cost_cap::load_cap_config();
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
  if (id == body->end() || !id->is_string() || !v0::is_path_id(id->get_ref<const std::string&>())) {
    return error_reply(kBadProjectId);
  }
  auto projects = recent_projects();
  if (!projects) return internal_error(projects.error());
  if (!lists(*projects, id->get_ref<const std::string&>())) return error_reply(kUnknownProject);
  auto issued = join_tokens_.issue(id->get_ref<const std::string&>());
  if (!issued) return internal_error(issued.error());
  return json_reply({{"token", issued->token}, {"project_id", issued->project_id}, {"expires_at", issued->expires_at}});
}

}  // namespace corvandel::sidecar
