/*
 * Drives a job store from requests on standard input and answers each one in JSON on standard
 * output. run_jobs gives serve_lines a handler that opens the arguments with an ObjectReader;
 * dispatch then picks the branch by the op's name, reads its fields, calls the store and turns the
 * result into ordered JSON. The store is kept from one request to the next, and until an "open"
 * has succeeded the other ops are refused. A failure in reading or in the store ends the op early,
 * and the error callback adds the store's own kind of error to the answer.
 */
#include "tests/probe/jobs_probe.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_error.h"
#include "core/jobs/store/store.h"
#include "tests/probe/request_loop.h"

namespace corvandel::probe {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace model = jobs::model;
namespace store = jobs::store;
using jobs::state::JobState;

// An empty optional becomes an explicit null, so its key stays in the answer: a job without a
// branch shows "branch":null.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ---- reading arguments ----

Result<JobState> read_state(const json& value) {
  const auto text = TRY(util::read_json_value<std::string>(value));
  auto state = jobs::state::parse_state(text);
  if (!state) return fail("unknown job state " + text);
  return *state;
}

// The category may be left out, but one that is given has to be a known name; it is not dropped
// quietly. The detail is required either way.
Result<model::JobFailure> read_failure(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct JobFailure"));
  const auto category_text = TRY(reader.optional<std::string>("category"));
  const auto detail = TRY(reader.required<std::string>("detail"));
  TRY(reader.finish_deny_unknown());
  std::optional<model::FailureCategory> category;
  if (category_text) {
    category = model::parse_failure_category(*category_text);
    if (!category) return fail("unknown failure category " + *category_text);
  }
  return model::JobFailure::make(category, detail);
}

// The model reads outcomes from text, so the parsed value is written out again and handed to the
// model's own reader. The probe thus has no second set of rules for outcomes.
Result<model::JobOutcome> read_outcome(const json& value) { return model::read_outcome(util::to_compact(value)); }

// The tenant, owner, repository, repository id and issue number must be there; the other fields
// may be left out and stay empty in the job.
Result<model::NewJob> read_new_job(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct NewJob"));
  model::NewJob job;
  job.tenant_id = TRY(reader.required<std::string>("tenant_id"));
  job.owner = TRY(reader.required<std::string>("owner"));
  job.repository = TRY(reader.required<std::string>("repository"));
  job.natural_key = TRY(reader.optional<std::string>("natural_key"));
  job.idempotency_key = TRY(reader.optional<std::string>("idempotency_key"));
  job.issue_revision_digest = TRY(reader.optional<std::string>("issue_revision_digest"));
  job.policy_revision = TRY(reader.optional<std::string>("policy_revision"));
  job.branch = TRY(reader.optional<std::string>("branch"));
  job.repository_id = TRY(reader.required<std::uint64_t>("repository_id"));
  job.issue_number = TRY(reader.required<std::uint64_t>("issue_number"));
  TRY(reader.finish_deny_unknown());
  return job;
}

// `current_provider`: missing leaves it, null clears it, a text sets it.
Result<store::JobChange> read_change(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct JobChange"));
  store::JobChange change;
  const auto provider = TRY(reader.nullable<std::string>("current_provider"));
  // The missing key has to be told apart first, because as_optional can answer only a text or
  // none, and none here means clearing the provider.
  if (!provider.is_missing()) change.current_provider = provider.as_optional();
  change.failure = TRY(reader.optional("failure", read_failure));
  change.detail = TRY(reader.optional<std::string>("detail")).value_or("");
  change.branch = TRY(reader.optional<std::string>("branch"));
  change.base_sha = TRY(reader.optional<std::string>("base_sha"));
  change.head_sha = TRY(reader.optional<std::string>("head_sha"));
  change.evidence_ref = TRY(reader.optional<std::string>("evidence_ref"));
  change.evidence_sha256 = TRY(reader.optional<std::string>("evidence_sha256"));
  change.deadline_ms = TRY(reader.optional<std::int64_t>("deadline_ms"));
  change.outcome = TRY(reader.optional("outcome", read_outcome));
  // Both flags are false when left out, so a change counts an attempt or a handoff only when the
  // request says so.
  change.count_attempt = TRY(reader.optional<bool>("count_attempt")).value_or(false);
  change.count_handoff = TRY(reader.optional<bool>("count_handoff")).value_or(false);
  TRY(reader.finish_deny_unknown());
  return change;
}

// ---- writing results ----

ordered_json job_json(const model::Job& job) {
  // ordered_json keeps keys in the order they are first set, so the order of these lines is the
  // order in the answer.
  ordered_json out;
  out["job_id"] = job.job_id;
  out["tenant_id"] = job.tenant_id;
  out["owner"] = job.owner;
  out["repository_id"] = job.repository_id;
  out["repository"] = job.repository;
  out["issue_number"] = job.issue_number;
  out["natural_key"] = or_null(job.natural_key);
  out["issue_revision_digest"] = or_null(job.issue_revision_digest);
  out["policy_revision"] = or_null(job.policy_revision);
  out["state"] = std::string(jobs::state::state_name(job.state));
  out["current_provider"] = or_null(job.current_provider);
  out["branch"] = or_null(job.branch);
  out["base_sha"] = or_null(job.base_sha);
  out["head_sha"] = or_null(job.head_sha);
  out["evidence_ref"] = or_null(job.evidence_ref);
  out["evidence_sha256"] = or_null(job.evidence_sha256);
  out["pr_url"] = or_null(job.pr_url);
  // Both keys are set to null first, which fixes their place and keeps them there for a job that
  // has not failed. A failure without a category fills only the detail and leaves failure_category
  // null.
  out["failure_category"] = nullptr;
  out["failure_detail"] = nullptr;
  if (job.failure) {
    if (job.failure->category) out["failure_category"] = std::string(model::failure_category_name(*job.failure->category));
    out["failure_detail"] = job.failure->detail;
  }
  out["attempt_number"] = job.attempt_number;
  out["handoff_count"] = job.handoff_count;
  out["cancel_requested_at_ms"] = or_null(job.cancel_requested_at_ms);
  out["cancel_requested_by"] = or_null(job.cancel_requested_by);
  out["lease_owner"] = or_null(job.lease_owner);
  out["lease_expires_at_ms"] = or_null(job.lease_expires_at_ms);
  out["deadline_ms"] = or_null(job.deadline_ms);
  out["created_at_ms"] = job.created_at_ms;
  out["updated_at_ms"] = job.updated_at_ms;
  out["outcome_json"] = job.outcome ? ordered_json(model::write_outcome(*job.outcome)) : ordered_json(nullptr);
  out["cancellation"] = std::string(model::cancellation_name(job.cancellation));
  return out;
}

ordered_json event_json(const model::JobEvent& event) {
  // or_null would put the enum value itself into the JSON, so a state is turned into its name
  // first. Either state of an event may be absent and is then null.
  auto state_or_null = [](const std::optional<JobState>& state) {
    return state ? ordered_json(std::string(jobs::state::state_name(*state))) : ordered_json(nullptr);
  };
  ordered_json out;
  out["seq"] = event.seq;
  out["at_ms"] = event.at_ms;
  out["kind"] = std::string(model::event_kind_name(event.kind));
  out["from_state"] = state_or_null(event.from_state);
  out["to_state"] = state_or_null(event.to_state);
  out["actor"] = event.actor;
  out["detail"] = event.detail;
  return out;
}

// Each key is written even when the attempt has no value for it, so that all attempts have the
// same set of keys.
ordered_json attempt_json(const model::JobAttempt& attempt) {
  ordered_json out;
  out["attempt_number"] = attempt.attempt_number;
  out["turn"] = attempt.turn;
  out["provider"] = attempt.provider;
  out["cli_version"] = or_null(attempt.cli_version);
  out["session_ref"] = or_null(attempt.session_ref);
  out["started_at_ms"] = attempt.started_at_ms;
  out["finished_at_ms"] = or_null(attempt.finished_at_ms);
  out["outcome"] = std::string(model::attempt_outcome_name(attempt.outcome));
  out["failure_category"] = attempt.failure_category
                                ? ordered_json(std::string(model::failure_category_name(*attempt.failure_category)))
                                : ordered_json(nullptr);
  out["detail"] = attempt.detail;
  out["resets_at_ms"] = or_null(attempt.resets_at_ms);
  out["provider_outcome"] = or_null(attempt.provider_outcome);
  return out;
}

// `write` turns one element into JSON, as job_json does for a job. The result starts as an array,
// so no values give [] where a default ordered_json would give null.
template <class T, class Write>
ordered_json array_json(const std::vector<T>& values, Write write) {
  ordered_json out = ordered_json::array();
  for (const auto& value : values) out.push_back(write(value));
  return out;
}

// ---- the ops ----

struct Ids {
  // The store's calls for a single job take both parts, tenant first; the job id is not passed
  // alone.
  std::string tenant_id;
  std::string job_id;
};

// One instance serves the whole run, since the open store has to outlast the request that opened
// it.
class JobsProbe {
 public:
  // Only keeps the path. The store is not opened here, so a folder that cannot be used shows up as
  // the answer to "open" and not as a failed start.
  explicit JobsProbe(std::filesystem::path home) : home_(std::move(home)) {}

  // Unknown fields can be refused only after dispatch, because each op reads its own fields and
  // the reader does not know them beforehand. By then the op itself has run, so an error about a
  // stray field does not mean that the store was left unchanged.
  Result<ordered_json> handle(const std::string& op, const json& args) {
    auto reader = TRY(util::ObjectReader::open(args, "struct Args"));
    ordered_json result = TRY(dispatch(op, reader));
    TRY(reader.finish_deny_unknown());
    return result;
  }

 private:
  Result<ordered_json> dispatch(const std::string& op, util::ObjectReader& r) {
    if (op == "open") {
      // The old store is let go before the new one is opened, so the probe never holds two at
      // once. A second "open" therefore acts like a restart on the same folder. If opening fails,
      // store_ stays empty and later ops are refused until an "open" succeeds.
      store_.reset();
      store_.emplace(TRY(store::JobStore::open(home_)));
      return ordered_json(nullptr);
    }
    // This comes before the op names are compared, so even an unknown op gets this answer while no
    // store is open.
    if (!store_) return fail("the store is not open; send open first");
    store::JobStore& jobs = *store_;
    if (op == "create_or_get") {
      const auto request = TRY(r.required("new_job", read_new_job));
      // The time comes from the request and not from a clock, here and in the other ops that take
      // "now", so a caller can move time as it likes and get repeatable results.
      const auto created = TRY(jobs.create_or_get(request, TRY(r.required<std::int64_t>("now"))));
      ordered_json out;
      out["created"] = created.created;
      out["job"] = job_json(created.job);
      return out;
    }
    if (op == "acquire_lease") {
      const Ids ids = TRY(read_ids(r));
      const auto owner = TRY(r.required<std::string>("owner"));
      const auto ttl = TRY(r.required<std::int64_t>("ttl_ms"));
      const auto lease = TRY(jobs.acquire_lease(ids.tenant_id, ids.job_id, owner, ttl, TRY(r.required<std::int64_t>("now"))));
      // These are the three fields that read_lease takes, so the caller can send them back as they
      // are with release_lease or advance.
      return ordered_json{{"tenant_id", lease.tenant_id}, {"job_id", lease.job_id}, {"owner", lease.owner}};
    }
    if (op == "release_lease") {
      const store::Lease lease = TRY(read_lease(r));
      TRY(jobs.release_lease(lease));
      return ordered_json(nullptr);
    }
    if (op == "advance") {
      const store::Lease lease = TRY(read_lease(r));
      const JobState to = TRY(r.required("to", read_state));
      // Without a "change" the job advances with a default one, which has the same effect as
      // sending an empty object.
      const auto change = TRY(r.optional("change", read_change)).value_or(store::JobChange{});
      return job_json(TRY(jobs.advance(lease, to, change, TRY(r.required<std::int64_t>("now")))));
    }
    if (op == "retry") {
      const Ids ids = TRY(read_ids(r));
      const auto actor = TRY(r.required<std::string>("actor"));
      const auto limit = TRY(r.required<std::uint32_t>("limit"));
      return job_json(TRY(jobs.retry(ids.tenant_id, ids.job_id, actor, limit, TRY(r.required<std::int64_t>("now")))));
    }
    if (op == "request_cancel") {
      const Ids ids = TRY(read_ids(r));
      const auto actor = TRY(r.required<std::string>("actor"));
      return job_json(TRY(jobs.request_cancel(ids.tenant_id, ids.job_id, actor, TRY(r.required<std::int64_t>("now")))));
    }
    // Takes no tenant or job, only the time: it is a call on the store as a whole.
    if (op == "recover") return ordered_json(TRY(jobs.recover(TRY(r.required<std::int64_t>("now")))));
    if (op == "get") {
      const Ids ids = TRY(read_ids(r));
      const auto job = TRY(jobs.get(ids.tenant_id, ids.job_id));
      // A job that is not found is no error: the answer succeeds with null.
      return job ? job_json(*job) : ordered_json(nullptr);
    }
    if (op == "attempts") {
      const Ids ids = TRY(read_ids(r));
      return array_json(TRY(jobs.attempts(ids.tenant_id, ids.job_id)), attempt_json);
    }
    if (op == "events") {
      const Ids ids = TRY(read_ids(r));
      // Neither bound has a default here; a request without after_seq or limit fails before the
      // store is asked.
      const auto after = TRY(r.required<std::uint64_t>("after_seq"));
      const auto limit = TRY(r.required<std::uint64_t>("limit"));
      return array_json(TRY(jobs.events(ids.tenant_id, ids.job_id, after, limit)), event_json);
    }
    if (op == "list") return list(jobs, r);
    return fail("unknown op " + op);
  }

  // Only the tenant and the limit are required. A filter left out reaches the store as an empty
  // optional, and a state filter must be a known state name. next_cursor is null when the page has
  // none.
  Result<ordered_json> list(store::JobStore& jobs, util::ObjectReader& r) {
    const auto tenant_id = TRY(r.required<std::string>("tenant_id"));
    const auto repository = TRY(r.optional<std::string>("repository"));
    const auto issue_number = TRY(r.optional<std::uint64_t>("issue_number"));
    const auto state = TRY(r.optional("state", read_state));
    const auto cursor = TRY(r.optional<std::string>("cursor"));
    const auto limit = TRY(r.required<std::uint32_t>("limit"));
    const auto page = TRY(jobs.list(tenant_id, repository, issue_number, state, cursor, limit));
    ordered_json out;
    out["jobs"] = array_json(page.jobs, job_json);
    out["next_cursor"] = or_null(page.next_cursor);
    return out;
  }

  static Result<Ids> read_ids(util::ObjectReader& r) {
    Ids ids;
    ids.tenant_id = TRY(r.required<std::string>("tenant_id"));
    ids.job_id = TRY(r.required<std::string>("job_id"));
    return ids;
  }

  // The lease is rebuilt from what the request names; the probe does not remember the leases it
  // has handed out. A caller can thus name an owner that does not hold the job and see how the
  // store answers.
  static Result<store::Lease> read_lease(util::ObjectReader& r) {
    const Ids ids = TRY(read_ids(r));
    std::string owner = TRY(r.required<std::string>("owner"));
    return store::Lease{ids.tenant_id, ids.job_id, std::move(owner)};
  }

  std::filesystem::path home_;
  // Empty before the first "open" and after one that failed; dispatch checks it before it takes
  // the reference.
  std::optional<store::JobStore> store_;
};

// Null when no JobStoreError is found in the error, as with a missing argument or an unknown op. A
// caller can so tell a refusal by the store from a request that never reached it.
ordered_json store_error_name(const Error& error) {
  const auto* cause = error.find<store::JobStoreError>();
  if (cause == nullptr) return nullptr;
  return std::string(store::kind_name(cause->kind));
}

// Returns the exit code, so that run_jobs can report and leave in one statement.
int jobs_usage() {
  std::fputs("usage: corvandel-probe jobs --home <folder>\n", stderr);
  return 2;
}

}  // namespace

// Takes exactly the option and its folder. An empty folder name is refused here, before a probe is
// made with an empty path.
int run_jobs(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--home" || args[1].empty()) return jobs_usage();
  JobsProbe probe{std::filesystem::path(args[1])};
  return serve_lines(
      std::cin, std::cout, [&](const std::string& op, const json& a) { return probe.handle(op, a); },
      [](const Error& error, ordered_json& answer) { answer["store_error"] = store_error_name(error); });
}

}  // namespace corvandel::probe
