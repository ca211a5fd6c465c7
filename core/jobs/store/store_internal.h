// What the job store's operations share and nobody outside includes: the
// column list of a job row with its reader, the conversion of unsigned
// values to SQLite integers, and the steps of opening the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"

namespace corvandel::jobs::store {

// The 29 columns of a job row in table order, for "SELECT <columns> FROM jobs".
inline constexpr std::string_view kJobColumns =
    "job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, issue_revision_digest, "
    "policy_revision, state, current_provider, branch, base_sha, head_sha, evidence_ref, evidence_sha256, pr_url, "
    "failure_category, failure_detail, attempt_number, handoff_count, cancel_requested_at_ms, cancel_requested_by, "
    "lease_owner, lease_expires_at_ms, deadline_ms, created_at_ms, updated_at_ms, outcome_json";

// A job row's values as stored, before any of them is interpreted.
struct RawJob {
  std::string job_id;
  std::string tenant_id;
  std::string owner;
  std::int64_t repository_id = 0;
  std::string repository;
  std::int64_t issue_number = 0;
  std::optional<std::string> natural_key;
  std::optional<std::string> issue_revision_digest;
  std::optional<std::string> policy_revision;
  std::string state;
  std::optional<std::string> current_provider;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  std::optional<std::string> pr_url;
  std::optional<std::string> failure_category;
  std::optional<std::string> failure_detail;
  std::int64_t attempt_number = 0;
  std::int64_t handoff_count = 0;
  std::optional<std::int64_t> cancel_requested_at_ms;
  std::optional<std::string> cancel_requested_by;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_expires_at_ms;
  std::optional<std::int64_t> deadline_ms;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<std::string> outcome_json;
};

// Columns 0 to 28 of the current row, selected as kJobColumns; a NULL where
// a value must be, or a value of the wrong type, is the row reader's error.
[[nodiscard]] Result<RawJob> raw_job(const util::Statement& row);
// The job of a raw row; unknown stored texts, negative or oversized stored
// numbers and an unreadable outcome refuse the whole job.
[[nodiscard]] Result<model::Job> job_from_raw(RawJob raw);
// raw_job then job_from_raw.
[[nodiscard]] Result<model::Job> job_from_row(const util::Statement& row);

// An unsigned value as SQLite's signed 64-bit integer; above 2^63 - 1 it
// fails with the context "value does not fit in SQLite", before any SQL.
[[nodiscard]] Result<std::int64_t> sql_integer(std::uint64_t value);

// The steps of JobStore::open, each inside its BEGIN IMMEDIATE transaction.
// Creates, checks or refuses the schema; imports first-version claims into a
// new store.
[[nodiscard]] Result<void> migrate(util::Database& db, const std::filesystem::path& home, std::int64_t now);
// Adds the job_attempts columns that older stores lack.
[[nodiscard]] Result<void> add_missing_columns(util::Database& db);
// Turns every first-version claim into a job, once.
[[nodiscard]] Result<void> import_v1_claims(util::Database& db, const std::filesystem::path& home, std::int64_t now);

}  // namespace corvandel::jobs::store
