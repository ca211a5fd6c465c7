// The one-time import of first-version claims: each claim becomes a job that
// tells the user what the older version left behind, and the claim then
// names that job as its worker.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/sqlite_params.h"
#include "core/jobs/maintenance/maintenance.h"
#include "core/jobs/maintenance_store/maintenance_store.h"
#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_internal.h"

namespace corvandel::jobs::store {
namespace claims = automations::maintenance_store;
namespace fs = std::filesystem;
namespace {

using state::JobState;

constexpr std::string_view kLocalTenant = "local";

// What the old evidence file yields for the new job: its folder relative to the home, the hash of
// its bytes, and the repository name it states, which may be empty.
struct LegacyEvidence {
  std::string ref;
  std::string sha256;
  std::string repository;
};

// The file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_bytes(const fs::path& path, std::size_t limit) {
  auto read = util::read_file(path, limit);
  if (!read || !*read) return std::nullopt;
  return std::move((*read)->bytes);
}

// The entries of a folder in listing order; none when it cannot be listed,
// and entries that cannot be read are passed over.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  // The error_code overloads keep a missing or unreadable folder from throwing; the caller then
  // just sees no entries.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(*it);
  return entries;
}

bool is_number(const nlohmann::json* value, std::uint64_t expected) {
  return value != nullptr && value->is_number_integer() &&
         (value->is_number_unsigned() || value->get<std::int64_t>() >= 0) && value->get<std::uint64_t>() == expected;
}

// The first entry of `maintenance-evidence` named "...-<issue>" whose
// evidence file for the claim's digest names the claim's repository and issue.
std::optional<LegacyEvidence> legacy_evidence(const fs::path& home, const claims::MaintenanceClaim& claim) {
  // The hyphen belongs to the suffix so that issue 7 matches "a-7" but not "a-17". Folders of two
  // repositories can still end alike, which is why the ids inside the file are compared below.
  const std::string suffix = "-" + std::to_string(claim.key.issue_number);
  for (const auto& entry : entries_of(home / "maintenance-evidence")) {
    const std::string name = util::path_text(entry.path().filename());
    if (!name.ends_with(suffix)) continue;
    const fs::path evidence = entry.path() / claim.key.admitted_issue_digest / "evidence.json";
    const auto bytes = read_bytes(evidence, util::kStoreFileLimit);
    if (!bytes) continue;
    const auto document = util::parse_strict(*bytes);
    if (!document) continue;
    const nlohmann::json* issue = util::member(*document, "issue");
    if (issue == nullptr || !is_number(util::member(*issue, "repository_id"), claim.key.repository_id) ||
        !is_number(util::member(*issue, "number"), claim.key.issue_number)) {
      continue;
    }
    // The hash is taken over the same bytes that were parsed and matched, so it describes exactly
    // the content checked here. The reference names the digest's folder, not evidence.json itself.
    return LegacyEvidence{"maintenance-evidence/" + name + "/" + claim.key.admitted_issue_digest,
                          util::sha256_hex(*bytes), util::text_member(*issue, "repository").value_or("")};
  }
  return std::nullopt;
}

// The repository name of the first enrollment whose policy has the claim's
// repository id; empty when none has.
std::string enrolled_repository(const fs::path& home, std::uint64_t repository_id) {
  // Policies that cannot be read or parsed are passed over, so one damaged enrollment does not
  // stop the import.
  for (const auto& entry : entries_of(home / "maintenance")) {
    const auto bytes = read_bytes(entry.path() / "policy.json", util::kSmallFileLimit);
    if (!bytes) continue;
    const auto policy = automations::maintenance::MaintenancePolicy::from_json(*bytes);
    if (policy && policy->repository.id == repository_id) return policy->repository.name;
  }
  return "";
}

// The detail is used twice: as the job's failure detail and, with a prefix, as the text of its
// migration event.
struct ImportedState {
  JobState state;
  std::string detail;
};

// Chooses the new job's state from the last attempt alone. Every result is Failed or Blocked, and
// both may move to Queued, so the rule in state.cpp leaves each imported job open to a retry.
ImportedState imported_state(const std::vector<claims::AttemptRecord>& attempts, bool has_evidence,
                             const std::string& job_id) {
  // The message quotes the job's own id, so the id has to be made before the state is chosen and
  // the row inserted.
  const std::string retry = "`corvandel maint retry " + job_id + "`";
  if (attempts.empty()) {
    return {JobState::Blocked, "0.7.0 claimed the issue but recorded no attempt; retry with " + retry};
  }
  // Picks the highest attempt number instead of the last element, so the result does not depend on
  // the order of the list. The empty case has returned above, which makes the dereference below
  // valid.
  const auto last = std::max_element(attempts.begin(), attempts.end(),
                                     [](const auto& a, const auto& b) { return a.attempt_number < b.attempt_number; });
  switch (last->result) {
    case claims::AttemptResult::Failed:
      return {JobState::Failed, "0.7.0 recorded the last attempt as failed"};
    case claims::AttemptResult::Succeeded:
      // The evidence decides only the message: the job is blocked either way, but without evidence
      // the user is not pointed to a retry.
      if (has_evidence) {
        return {JobState::Blocked,
                "0.7.0 verified the fix but did not record the draft PR; " + retry + " finds or opens it"};
      }
      return {JobState::Blocked, "0.7.0 verified the fix but its evidence is gone; edit the issue to start a new job"};
    case claims::AttemptResult::Uncertain:
      break;
  }
  return {JobState::Blocked,
          "0.7.0 left the last attempt without a result; if no `maint run` is still running, retry with " + retry};
}

// Only the presence of a row matters, in whatever state the job is now; the selected id is not
// read.
Result<bool> already_imported(util::Database& db, const std::string& natural_key) {
  auto stmt = TRY(
      util::prepare(db, "SELECT job_id FROM jobs WHERE tenant_id=?1 AND natural_key=?2", kLocalTenant, natural_key));
  return TRY(stmt.step()) == util::StepResult::Row;
}

// Turns one claim into a job row, its first event and a claim that names the job. These writes
// need the caller's transaction, since stopping between them would leave a job whose claim still
// names the old worker.
Result<void> import_claim(util::Database& db, const fs::path& home, std::int64_t now,
                          const claims::MaintenanceClaim& claim) {
  // Built in the same form that new jobs use: repository 12, issue 7, digest d and policy p give
  // "12:7:d:p". A later request with that key therefore finds the imported job instead of creating
  // a second one.
  const std::string natural_key = model::natural_key_text(
      {claim.key.repository_id, claim.key.issue_number, claim.key.admitted_issue_digest, claim.key.policy_version});
  // Checked before anything else is read, so a claim that already has its job costs no file access
  // and that job stays as it is.
  if (TRY(already_imported(db, natural_key))) return {};
  TRY(claims::checked_key(claim.key));
  const std::vector<claims::AttemptRecord> attempts = TRY(claims::read_attempts(db, claim.key));

  const std::optional<LegacyEvidence> evidence = legacy_evidence(home, claim);
  // The name in the evidence is preferred because that file was matched to this very claim. The
  // enrolled policies are searched only when there is no evidence, and may give an empty name.
  const std::string repository = evidence ? evidence->repository : enrolled_repository(home, claim.key.repository_id);
  const std::string job_id = model::new_job_id();
  const ImportedState imported = imported_state(attempts, evidence.has_value(), job_id);
  // The job record holds this count in 32 bits, so it is capped at 4294967295 before being widened
  // to the signed type that is bound.
  const auto attempt_count =
      static_cast<std::int64_t>(std::min<std::size_t>(attempts.size(), std::numeric_limits<std::uint32_t>::max()));
  std::optional<std::string> head_sha;
  // An empty commit means none was recorded, so the column is left absent rather than holding an
  // empty string.
  if (!claim.commit_sha.empty()) head_sha = claim.commit_sha;
  std::optional<std::string> evidence_ref, evidence_sha256;
  if (evidence) {
    evidence_ref = evidence->ref;
    evidence_sha256 = evidence->sha256;
  }

  // The creation time is the moment of the old claim and the update time is the import, so the job
  // keeps its real age in listings. Only a failure detail is written, with no category, even for
  // blocked jobs.
  TRY(util::execute(db,
                    "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, "
                    "issue_revision_digest, policy_revision, state, branch, head_sha, evidence_ref, evidence_sha256, "
                    "failure_detail, attempt_number, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
                    job_id, kLocalTenant, "local-operator", TRY(sql_integer(claim.key.repository_id)), repository,
                    TRY(sql_integer(claim.key.issue_number)), natural_key, claim.key.admitted_issue_digest,
                    claim.key.policy_version, state::state_name(imported.state),
                    "corvandel/issue-" + std::to_string(claim.key.issue_number), head_sha, evidence_ref,
                    evidence_sha256, imported.detail, attempt_count, claim.claimed_at_ms, now));
  // There is no state to come from, because this is the first event the job has in the log.
  TRY(append_event(db, job_id, now, model::JobEventKind::Migrated, std::nullopt, imported.state, "corvandel",
                   "imported from the 0.7.0 claim store: " + imported.detail));
  // Whether the row changed is not consulted: the import's own transaction
  // already guarantees the claim is handled once.
  (void)TRY(claims::reassign_claim(db, claim.key, claim.worker_id, job_id));
  return {};
}

}  // namespace

// Opens no transaction itself: the caller must hold one around the whole pass, because the first
// claim that fails ends the loop and the earlier ones would otherwise stay imported. All claims
// are loaded before the loop, so rewriting their workers does not disturb a query still being
// read.
Result<void> import_v1_claims(util::Database& db, const fs::path& home, std::int64_t now) {
  const std::vector<claims::MaintenanceClaim> all = TRY(claims::read_all_claims(db));
  for (const auto& claim : all) TRY(import_claim(db, home, now, claim));
  return {};
}

}  // namespace corvandel::jobs::store
