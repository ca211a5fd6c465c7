/*
 * Turns a tool call into a job in the store and, when one is due, a started run. Each path first
 * resolves the repository's enrollment and checks the arguments against it, and only then changes
 * the store. run_task also settles on one issue, given or newly opened, and reads it back from
 * GitHub before a job exists for it. retry_job works on the caller's existing job, and
 * maint_handoff is a narrowed call of retry_job. The runner is started after the store has
 * answered, and the job view is read last, so the answer shows the job as it stands after the
 * start.
 */
#include "core/automation/mcp_server/maint_tools/create.h"

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/github.h"
#include "core/automation/mcp_server/maint_tools/repository.h"
#include "core/automation/mcp_server/maint_tools/runner.h"
#include "core/automation/mcp_server/maint_tools/view.h"
#include "core/base/util/text.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools::create {

namespace {

using jobs::model::Job;
using jobs::state::JobState;
using jobs::store::JobStore;
using nlohmann::json;

// Handed to the store on every retry, those made through maint_handoff included.
constexpr std::uint32_t kRetryLimit = 5;
// A queued job untouched this long lost its run; a retry starts another.
constexpr std::int64_t kStaleQueuedMs = 120'000;

ControlError invalid(std::string message) { return {ErrorCode::InvalidParams, std::move(message)}; }

ControlError not_enrolled(const std::string& repository) {
  return invalid(repository + " is not enrolled on this machine; its owner enrolls it first (`corvandel up --repo " +
                 repository + "`)");
}

// The lookup has two layers: an outer error means the enrollment could not be read and is passed
// on unchanged, while an empty inner value means the lookup worked and found none, which becomes
// the not-enrolled refusal.
ToolResult<repository::Enrollment> enrolled(const ToolContext& context, const std::string& repository) {
  auto found = repository::enrollment(context.config.resolved_home(), repository);
  if (!found) return tl::unexpected(std::move(found).error());
  if (!*found) return tl::unexpected(not_enrolled(repository));
  return std::move(**found);
}

// The string elements of `provider_order`, in order, when it is an array.
std::optional<std::vector<std::string>> provider_order(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto order = arguments.find("provider_order");
  if (order == arguments.end() || !order->is_array()) return std::nullopt;
  std::vector<std::string> names;
  // Elements that are not strings are skipped, so ["a", 3, "b"] gives a, b. An array without
  // strings gives a present but empty list, which is distinct from an absent one and passes
  // check_order with nothing to compare.
  for (const json& name : *order) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += separator;
    text += name;
  }
  return text;
}

// Both refusals come before the GitHub call, because an opened issue is not undone by a later
// failure here.
ToolResult<std::uint64_t> issue_from_prompt(const ToolContext& context, const json& arguments,
                                            const repository::Enrollment& enrollment, const std::string& prompt) {
  if (context.auth.tenant != auth::kLocalTenant) {
    return tl::unexpected(ControlError{ErrorCode::Denied, "only the machine owner may create issues; pass issue"});
  }
  // The key's presence alone refuses the call, even with a null value. Each call opens a new issue
  // with its own number, so a repeated call could not lead back to the first job.
  if (args::has_key(arguments, "idempotency_key")) {
    return tl::unexpected(invalid("idempotency_key needs issue: creating an issue from prompt is not idempotent"));
  }
  auto number = github::create_issue(context.config, enrollment.repository, enrollment.label, prompt);
  if (!number) return tl::unexpected(ControlError{ErrorCode::Internal, number.error()});
  return *number;
}

ToolResult<std::uint64_t> issue_number(const ToolContext& context, const json& arguments,
                                       const repository::Enrollment& enrollment) {
  const std::optional<std::uint64_t> issue = args::optional_count(arguments, "issue");
  const std::optional<std::string> prompt = args::optional_text(arguments, "prompt");
  // Equal presence covers both mistakes at once, neither given and both given. A value of the
  // wrong type counts as absent: {"issue": -3} alone is refused here, while {"issue": "7",
  // "prompt": "x"} goes on with the prompt.
  if (issue.has_value() == prompt.has_value()) return tl::unexpected(invalid("pass exactly one of issue or prompt"));
  if (prompt) return issue_from_prompt(context, arguments, enrollment, *prompt);
  return *issue;
}

// The issue must be open and carry the admission label.
ToolResult<void> check_issue(const ToolContext& context, const repository::Enrollment& enrollment,
                             std::uint64_t number) {
  const std::string issue_text = "issue #" + std::to_string(number);
  auto issue = github::issue(context.config, enrollment.repository, number);
  // Whatever the reason the read failed, the caller gets not_found with the underlying message
  // appended.
  if (!issue) {
    return tl::unexpected(ControlError{ErrorCode::NotFound, issue_text + " of " + enrollment.repository +
                                                                " could not be read: " + issue.error()});
  }
  if (!issue->open) return tl::unexpected(invalid(issue_text + " is closed"));
  for (const std::string& label : issue->labels) {
    // Letter case is ignored for ASCII only, so "Maint" satisfies an enrollment label "maint". One
    // match is enough.
    if (util::equals_ignoring_ascii_case(label, enrollment.label)) return {};
  }
  return tl::unexpected(invalid(issue_text + " does not carry the " + enrollment.label +
                                " label; a collaborator with triage access adds it"));
}

// Reads the job again instead of reusing the record at hand, so changes made since, such as by a
// run just started, can show in the view.
ToolResult<json> full_view(const ToolContext& context, JobStore& store, const std::string& job_id) {
  auto job = find_job(context, store, job_id);
  if (!job) return tl::unexpected(std::move(job).error());
  return view::full(store, *job, context.auth.correlation_id);
}

// Repository, job id and issue number come from the stored job, the label from the current
// enrollment. The order is taken by value so that callers can move theirs in.
runner::RunRequest run_request(const ToolContext& context, const Job& job, const repository::Enrollment& enrollment,
                               std::optional<std::vector<std::string>> order) {
  return runner::RunRequest{job.repository, enrollment.label,     job.job_id, context.auth.tenant,
                            job.issue_number, std::move(order)};
}

// All three conditions must hold: a lease owner means somebody has the job, however old the
// record. The age test is strict: with now at 1,000,000, an update at 879,999 counts as lost and
// one at 880,000 does not.
bool lost_its_run(const Job& job, std::int64_t now) {
  return job.state == JobState::Queued && !job.lease_owner && job.updated_at_ms < now - kStaleQueuedMs;
}

}  // namespace

ToolResult<void> check_order(const std::optional<std::vector<std::string>>& order,
                             const repository::Enrollment& enrollment) {
  if (!order) return {};
  for (const std::string& name : *order) {
    // Case matters here, unlike for labels. The first name missing from the policy ends the check
    // and is the one reported.
    if (std::find(enrollment.providers.begin(), enrollment.providers.end(), name) == enrollment.providers.end()) {
      return tl::unexpected(invalid("provider_order: " + name + " is not in " + enrollment.repository + "'s policy (" +
                                    joined(enrollment.providers, ", ") + ")"));
    }
  }
  return {};
}

ToolResult<json> run_task(const ToolContext& context, const json& arguments) {
  auto repo = args::required_text(arguments, "repo");
  if (!repo) return tl::unexpected(std::move(repo).error());
  auto enrollment = enrolled(context, *repo);
  if (!enrollment) return tl::unexpected(std::move(enrollment).error());
  // A passed label is only compared and never selects anything; the enrollment's own label is used
  // from here on.
  if (auto label = args::optional_text(arguments, "label");
      label && !util::equals_ignoring_ascii_case(*label, enrollment->label)) {
    return tl::unexpected(invalid("label " + *label + " is not " + enrollment->repository + "'s admission label (" +
                                  enrollment->label + ")"));
  }
  std::optional<std::vector<std::string>> order = provider_order(arguments);
  if (auto checked = check_order(order, *enrollment); !checked) return tl::unexpected(std::move(checked).error());
  // May open an issue on GitHub, so the label and provider checks stand before it: a call refused
  // by them leaves no issue behind.
  auto number = issue_number(context, arguments, *enrollment);
  if (!number) return tl::unexpected(std::move(number).error());
  if (auto issue = check_issue(context, *enrollment, *number); !issue) return tl::unexpected(std::move(issue).error());

  // open_store creates a missing store, so it waits until the issue has passed; a refused call
  // creates none.
  auto store = open_store(context.config);
  if (!store) return tl::unexpected(std::move(store).error());
  jobs::model::NewJob request;
  request.tenant_id = context.auth.tenant;
  request.owner = context.auth.actor();
  // The enrollment's spelling is stored, not the caller's text.
  request.repository = enrollment->repository;
  request.idempotency_key = args::optional_text(arguments, "idempotency_key");
  request.policy_revision = enrollment->revision;
  request.branch = "corvandel/issue-" + std::to_string(*number);
  request.repository_id = enrollment->repository_id;
  request.issue_number = *number;
  auto created = (*store)->create_or_get(request, jobs::now_ms());
  if (!created) return tl::unexpected(store_error(created.error(), std::nullopt));

  json runner_answer = {{"started", false},
                        {"detail", "an existing job for this request was returned; no second run was started"}};
  // Only the call that created the job starts a run. A repeated request that finds the job gets
  // the prepared answer above, which keeps two runs from being started for it.
  if (created->created) {
    runner_answer = runner::start(context.config, run_request(context, created->job, *enrollment, std::move(order)));
  }
  auto job = full_view(context, **store, created->job.job_id);
  if (!job) return tl::unexpected(std::move(job).error());
  json answer = json::object();
  answer["created"] = created->created;
  answer["job"] = std::move(*job);
  answer["runner"] = std::move(runner_answer);
  return answer;
}

ToolResult<json> retry_job(const ToolContext& context, const json& arguments) {
  auto job_id = args::required_text(arguments, "job_id");
  if (!job_id) return tl::unexpected(std::move(job_id).error());
  auto found = existing_job(context, *job_id);
  if (!found) return tl::unexpected(std::move(found).error());
  // Both references point into `found`, which holds the store's lease and so must live until the
  // function returns.
  JobStore& store = *found->store;
  const Job& previous = found->job;
  auto enrollment = enrolled(context, previous.repository);
  if (!enrollment) return tl::unexpected(std::move(enrollment).error());
  std::optional<std::vector<std::string>> order = provider_order(arguments);
  if (auto checked = check_order(order, *enrollment); !checked) return tl::unexpected(std::move(checked).error());

  // Runs before the retry, so that retry sees the store's state after recovery. Its failure
  // concerns the store and not this job, so no job id is passed on.
  if (auto recovered = store.recover(jobs::now_ms()); !recovered) {
    return tl::unexpected(store_error(recovered.error(), std::nullopt));
  }
  const std::int64_t now = jobs::now_ms();
  auto retried = store.retry(context.auth.tenant, *job_id, context.auth.actor(), kRetryLimit, now);
  if (!retried) return tl::unexpected(store_error(retried.error(), *job_id));
  // `previous` was read before recover, so a move to queued by either recover or retry counts. A
  // job that was queued all along gives false, and lost_its_run then decides whether it needs a
  // run.
  const bool requeued = previous.state != JobState::Queued && retried->state == JobState::Queued;

  json runner_answer = {
      {"started", false},
      {"detail", "the job is " + std::string(jobs::state::state_name(retried->state)) + "; no run was started"}};
  // The same `now` that went to the store is used for the age test, so both judge by one clock
  // reading.
  if (requeued || lost_its_run(*retried, now)) {
    runner_answer = runner::start(context.config, run_request(context, *retried, *enrollment, std::move(order)));
  }
  auto job = full_view(context, store, *job_id);
  if (!job) return tl::unexpected(std::move(job).error());
  return json{{"job", std::move(*job)}, {"requeued", requeued}, {"runner", std::move(runner_answer)}};
}

ToolResult<json> maint_handoff(const ToolContext& context, const json& arguments) {
  auto job_id = args::required_text(arguments, "job_id");
  if (!job_id) return tl::unexpected(std::move(job_id).error());
  auto to_provider = args::required_text(arguments, "to_provider");
  if (!to_provider) return tl::unexpected(std::move(to_provider).error());
  // Looked up first so that an unknown job is reported as such even on a build that cannot pin
  // providers. The lease ends with this statement, before retry_job takes its own.
  if (auto found = existing_job(context, *job_id); !found) return tl::unexpected(std::move(found).error());
  // Must come before retry_job, which changes the store; the message promises that nothing was
  // changed.
  if (!runner::pins_providers(context.config)) {
    return tl::unexpected(ControlError{
        ErrorCode::Unsupported,
        "maint_handoff cannot move a job to " + *to_provider +
            " on this engine build: `corvandel maint run` has no --provider-order, so nothing was changed. Use "
            "retry_job to restart the job with its policy's providers"});
  }
  // The arguments are built anew with just these two keys, so a provider_order sent by the caller
  // has no effect. Enrollment and policy membership of the provider are checked inside retry_job.
  auto answer = retry_job(context, json{{"job_id", *job_id}, {"provider_order", json::array({*to_provider})}});
  if (!answer) return answer;
  (*answer)["deprecated"] = "maint_handoff is retry_job with provider_order [to_provider]";
  return answer;
}

}  // namespace corvandel::mcp_server::maint_tools::create
