/*
 * Dispatches the maintenance tools and implements those that read or cancel jobs and report on
 * providers; the rest go to the sibling namespaces. serve picks the handler, and serve_local does
 * the same under a context built for the machine owner. The job handlers share one pattern: check
 * the arguments, open the job store only if it exists, query it for the caller's tenant and shape
 * the rows through view. A missing store is an ordinary state, answered as an unknown job or an
 * empty page, while a store that fails is an error.
 */
#include "core/automation/mcp_server/maint_tools/maint_tools.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/model/agent_name_parse.h"
#include "core/agents/provider_driver/health_check.h"
#include "core/automation/mcp_server/maint_tools/create.h"
#include "core/automation/mcp_server/maint_tools/evidence.h"
#include "core/automation/mcp_server/maint_tools/github.h"
#include "core/automation/mcp_server/maint_tools/providers.h"
#include "core/automation/mcp_server/maint_tools/repository.h"
#include "core/automation/mcp_server/maint_tools/view.h"
#include "core/automation/mcp_server/unsupported.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools {

namespace {

namespace protocol = control::protocol;
namespace health = provider_driver::health;
using jobs::store::JobStore;
using nlohmann::json;
using protocol::CallResult;
using protocol::Method;

// Also the page status asks for when it falls back to the job list.
constexpr std::uint64_t kDefaultJobPage = 20;
constexpr std::uint64_t kMaxJobPage = 100;
constexpr std::uint64_t kDefaultEventPage = 100;
constexpr std::uint64_t kMaxEventPage = 500;

CallResult get_job(const ToolContext& context, const json& arguments) {
  auto job_id = args::required_text(arguments, "job_id");
  if (!job_id) return tl::unexpected(std::move(job_id).error());
  auto store = existing_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  // Two layers are tested: the outer one holds a failure to open, the inner one says whether there
  // is a store at all. Without a store no job can exist, so the caller hears the same as for an
  // unknown id.
  if (!*store) return tl::unexpected(unknown_job(*job_id));
  JobStore& jobs = *store->value();
  // The job's rows are read in one transaction: one lock taken and let go
  // instead of one for each statement, and one snapshot of them. It ends
  // before the evidence file is read, so that no writer waits on that.
  auto reading = util::Transaction::begin_deferred(jobs.db());
  if (!reading) return tl::unexpected(store_error(reading.error(), *job_id));
  auto job = find_job(context, jobs, *job_id);
  if (!job) return tl::unexpected(std::move(job).error());
  // The rows are fetched while the snapshot is still held, so they belong to the same state as the
  // job read just before; view::full then works from them after the commit.
  auto rows = view::read_rows(jobs, *job);
  if (!rows) return tl::unexpected(std::move(rows).error());
  if (auto ended = reading->commit(); !ended) return tl::unexpected(store_error(ended.error(), *job_id));
  return json{{"job", view::full(jobs, *job, *rows, context.auth.correlation_id)}};
}

CallResult get_job_events(const ToolContext& context, const json& arguments) {
  auto job_id = args::required_text(arguments, "job_id");
  if (!job_id) return tl::unexpected(std::move(job_id).error());
  auto store = existing_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  if (!*store) return tl::unexpected(unknown_job(*job_id));
  const std::uint64_t limit = args::page_limit(arguments, "limit", kDefaultEventPage, kMaxEventPage);
  // Without "after_seq" the reading starts from 0, the beginning of the job's events.
  const std::uint64_t after_seq = args::optional_count(arguments, "after_seq").value_or(0);
  auto events = (**store)->events(context.auth.tenant, *job_id, after_seq, limit);
  if (!events) return tl::unexpected(store_error(events.error(), *job_id));
  json views = json::array();
  for (const jobs::model::JobEvent& event : *events) views.push_back(view::event(event));
  json next = nullptr;
  // A full page may have more behind it, so its last seq is handed out for the next call's
  // "after_seq"; a shorter page ends the chain with null. With a limit of 100, 137 events come as
  // 100 and then 37 with null; exactly 100 take a second, empty page. The limit must be at least
  // 1, since an empty page equal to it would have no back().
  if (events->size() == limit) next = events->back().seq;
  return json{{"job_id", *job_id}, {"events", std::move(views)}, {"next_after_seq", std::move(next)}};
}

CallResult cancel_job(const ToolContext& context, const json& arguments) {
  auto job_id = args::required_text(arguments, "job_id");
  if (!job_id) return tl::unexpected(std::move(job_id).error());
  // Looked up before anything is changed, so a call naming an unknown job ends without settling
  // leases or requesting a cancellation.
  auto found = existing_job(context, *job_id);
  if (!found) return tl::unexpected(std::move(found).error());
  // Leases that ran out are settled first, so a dead run's job is not
  // reported as running.
  if (auto recovered = found->store->recover(jobs::now_ms()); !recovered) {
    // No job id goes with this error, because the settling is not about the job that was asked
    // for.
    return tl::unexpected(store_error(recovered.error(), std::nullopt));
  }
  auto cancelled = found->store->request_cancel(context.auth.tenant, *job_id, context.auth.actor(), jobs::now_ms());
  if (!cancelled) return tl::unexpected(store_error(cancelled.error(), *job_id));
  // Built from the job that request_cancel returned, not from the one found earlier, so the answer
  // shows the state after the request.
  auto view = view::full(*found->store, *cancelled, context.auth.correlation_id);
  if (!view) return tl::unexpected(std::move(view).error());
  return json{{"job", std::move(*view)}, {"cancellation", jobs::model::cancellation_name(cancelled->cancellation)}};
}

// A fixed property of the agent, unlike "engine_ready", which comes from the health report. An
// agent added to the model counts as having no driver until it is named here.
bool has_engine_driver(model::AgentName agent) {
  return agent == model::AgentName::Claude || agent == model::AgentName::Codex;
}

json provider_entry(model::AgentName agent, const health::ProviderHealth& report) {
  return {{"provider", model::id(agent)},
          {"installed", report.installed},
          {"authenticated", report.authenticated ? json(*report.authenticated) : json(nullptr)},
          {"engine_driver", has_engine_driver(agent)},
          {"engine_ready", report.engine_ready},
          {"version", report.version ? json(*report.version) : json(nullptr)}};
}

CallResult list_providers(const ToolContext& context) {
  auto agents = providers::allowed(context);
  if (!agents) return tl::unexpected(std::move(agents).error());
  json entries = json::array();
  json ready = json::array();
  for (model::AgentName agent : *agents) {
    // The second argument is the probe flag that get_provider_health lets its caller set; the list
    // leaves it off for each agent.
    const health::ProviderHealth report = health::check(agent, false);
    entries.push_back(provider_entry(agent, report));
    if (report.engine_ready) ready.push_back(model::id(agent));
  }
  return json{{"providers", std::move(entries)}, {"engine_ready", std::move(ready)}};
}

CallResult get_provider_health(const json& arguments) {
  auto text = args::required_text(arguments, "provider");
  if (!text) return tl::unexpected(std::move(text).error());
  auto agent = model::agent_name_from_str(*text);
  if (!agent) return tl::unexpected(ControlError::invalid(agent.error().full_message()));
  const health::ProviderHealth report = health::check(*agent, args::optional_flag(arguments, "probe"));
  // The report is written without local paths, so those of this machine do not go out with the
  // answer.
  nlohmann::ordered_json written = report.without_local_paths();
  // Plain objects: the maintenance tools answer with sorted keys.
  return json{{"provider", model::id(*agent)}, {"health", json(written)}};
}

// A call whose arguments hold "job_id", whatever its value, is get_job.
CallResult status(const ToolContext& context, const json& arguments) {
  if (args::has_key(arguments, "job_id")) return get_job(context, arguments);
  // The arguments are built anew, so filters such as "repo" or "state" sent to status have no
  // effect here; list_jobs is the tool that honours them.
  return list_jobs(context, json{{"limit", kDefaultJobPage}});
}

}  // namespace

// Serves both the list_jobs tool and status without a job id. The filters are optional and are
// handed to the store together, so a job has to meet each one that is given.
ToolResult<json> list_jobs(const ToolContext& context, const json& arguments) {
  auto store = existing_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  if (!*store) return json{{"jobs", json::array()}, {"next_cursor", nullptr}};
  std::optional<jobs::state::JobState> state;
  if (auto name = args::optional_text(arguments, "state")) {
    state = jobs::state::parse_state(*name);
    // An unknown state is refused; passing it on as an absent filter would return jobs in every
    // state as if they matched.
    if (!state) return tl::unexpected(ControlError::invalid("state " + *name + " is not a job state"));
  }
  // Jobs are stored under the enrollment's spelling of the name.
  std::optional<std::string> repository = args::optional_text(arguments, "repo");
  if (repository) repository = repository::canonical(context.config.resolved_home(), *repository);
  // The page is at most 100, so the narrowing to 32 bits loses nothing.
  const auto limit = static_cast<std::uint32_t>(args::page_limit(arguments, "limit", kDefaultJobPage, kMaxJobPage));
  auto page = (**store)->list(context.auth.tenant, repository, args::optional_count(arguments, "issue"), state,
                             args::optional_text(arguments, "cursor"), limit);
  if (!page) return tl::unexpected(store_error(page.error(), std::nullopt));
  json rows = json::array();
  for (const jobs::model::Job& job : page->jobs) rows.push_back(view::row(job, context.auth.correlation_id));
  // The cursor comes from the store and is passed through unread; null tells the client that there
  // is no further page.
  return json{{"jobs", std::move(rows)},
              {"next_cursor", page->next_cursor ? json(*page->next_cursor) : json(nullptr)}};
}

// The context is a temporary that lives until serve returns, so a handler may use references to it
// during the call but must not keep them.
protocol::CallResult serve_local(protocol::Method tool, const json& arguments) {
  return serve(ToolContext{auth::AuthContext::local_owner({}), EngineConfig{}}, tool, arguments);
}

protocol::CallResult serve(const ToolContext& context, protocol::Method tool, const json& arguments) {
  switch (tool) {
    case Method::MaintRunTask: return create::run_task(context, arguments);
    case Method::Status: return status(context, arguments);
    case Method::MaintHandoff: return create::maint_handoff(context, arguments);
    case Method::ListJobs: return list_jobs(context, arguments);
    case Method::GetEvidence: return evidence::get(context, arguments);
    case Method::ListPrs: return github::list_prs(context, arguments);
    case Method::GetJob: return get_job(context, arguments);
    case Method::GetJobEvents: return get_job_events(context, arguments);
    case Method::CancelJob: return cancel_job(context, arguments);
    case Method::RetryJob: return create::retry_job(context, arguments);
    case Method::ListProviders: return list_providers(context);
    case Method::GetProviderHealth: return get_provider_health(arguments);
    case Method::GetRepositoryStatus: return repository::status(context, arguments);
    // A method without a case above ends up here at run time, and the default keeps the compiler
    // from pointing it out, so a new tool needs its own case.
    default: return tl::unexpected(unsupported_tool(tool));
  }
}

}  // namespace corvandel::mcp_server::maint_tools
