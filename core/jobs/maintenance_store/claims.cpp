/*
 * Reads stored claims and attempts into structs and makes two changes to them: a new worker for a
 * claim, and uncertain attempts marked failed. Calls that take a key turn its unsigned numbers
 * into positive signed ones before they prepare any SQL. Rows are read by column position, so a
 * SELECT list and its row reader must change together. One unreadable row fails the whole read
 * instead of giving a partial list. No function here begins a transaction, so a caller that needs
 * several calls to take effect together must hold one itself.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/integer.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/maintenance/maintenance.h"
#include "core/jobs/maintenance_store/maintenance_store.h"

namespace corvandel::automations::maintenance_store {
namespace {

// A key number as SQLite stores it: positive and at most 2^63 - 1.
Result<std::int64_t> key_number(std::uint64_t value, const std::string& label) {
  // Both number columns carry a CHECK for values above zero, so a zero could never match a row;
  // refusing it here gives a named error instead of an empty result.
  if (value == 0) return fail(label + " must be positive");
  // A plain cast would turn 2^63 into a negative number; the checked conversion reports it
  // instead.
  auto converted = util::checked_integer<std::int64_t>(value);
  if (!converted) return fail(std::move(converted).error().context(label + " must fit in SQLite"));
  return *converted;
}

// Holds the two numbers after the range check, so that bind_key takes only values SQLite can
// store.
struct KeyNumbers {
  std::int64_t repository_id;
  std::int64_t issue_number;
};

Result<KeyNumbers> key_numbers(const ClaimKey& key) {
  return KeyNumbers{TRY(key_number(key.repository_id, "Repository ID")),
                    TRY(key_number(key.issue_number, "Issue number"))};
}

// Upper case is refused because SQL compares the digest as text: the same hash in capitals would
// count as another key.
bool is_lowercase_sha256(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Binds the key to ?first .. ?first+3 in column order.
Result<void> bind_key(util::Statement& stmt, int first, const KeyNumbers& numbers, const ClaimKey& key) {
  TRY(stmt.bind_int64(first, numbers.repository_id));
  TRY(stmt.bind_int64(first + 1, numbers.issue_number));
  TRY(stmt.bind_text(first + 2, key.admitted_issue_digest));
  TRY(stmt.bind_text(first + 3, key.policy_version));
  return {};
}

// Narrows a stored signed integer to the type the struct uses and puts the caller's message on a
// failure. With a 32-bit target, a stored 4294967296 is an error, not a silent 0; with an unsigned
// target, so is -1.
template <class To>
Result<To> stored_number(const util::Statement& row, int column, const char* invalid) {
  const std::int64_t stored = TRY(util::integer_column(row, column));
  auto converted = util::checked_integer<To>(stored);
  if (!converted) return fail(std::move(converted).error().context(invalid));
  return *converted;
}

// The column numbers follow the SELECT list in read_all_claims, with the four key columns first.
Result<MaintenanceClaim> claim_row(const util::Statement& row) {
  MaintenanceClaim claim;
  claim.key.repository_id = TRY(stored_number<std::uint64_t>(row, 0, "Stored repository ID is invalid"));
  claim.key.issue_number = TRY(stored_number<std::uint64_t>(row, 1, "Stored issue number is invalid"));
  claim.key.admitted_issue_digest = TRY(util::text_column(row, 2));
  claim.key.policy_version = TRY(util::text_column(row, 3));
  claim.worker_id = TRY(util::text_column(row, 4));
  claim.claimed_at_ms = TRY(util::integer_column(row, 5));
  claim.commit_sha = TRY(util::text_column(row, 6));
  return claim;
}

// An unknown word is an error, not false, so damaged data is not mistaken for a decision against
// publishing.
Result<bool> publish_requested(std::string_view intent) {
  if (intent == "none") return false;
  if (intent == "requested") return true;
  return fail("Stored publication intent is not a local flag");
}

Result<AttemptResult> attempt_result(std::string_view result) {
  if (result == "uncertain") return AttemptResult::Uncertain;
  if (result == "succeeded") return AttemptResult::Succeeded;
  if (result == "failed") return AttemptResult::Failed;
  return fail("Stored attempt result is not a known state");
}

// The column numbers follow the SELECT list in read_attempts, which leaves the key out because the
// caller already has it.
Result<AttemptRecord> attempt_row(const util::Statement& row) {
  AttemptRecord attempt;
  attempt.attempt_number = TRY(stored_number<std::uint32_t>(row, 0, "Stored attempt number is invalid"));
  attempt.policy_revision = TRY(util::text_column(row, 1));
  attempt.publish_requested = TRY(publish_requested(TRY(util::text_column(row, 2))));
  attempt.head_sha = TRY(util::text_column(row, 3));
  attempt.evidence_digest = TRY(util::text_column(row, 4));
  attempt.result = TRY(attempt_result(TRY(util::text_column(row, 5))));
  return attempt;
}

}  // namespace

Result<void> checked_key(const ClaimKey& key) {
  // Only the success of the conversion matters here; callers convert again when they bind.
  TRY(key_numbers(key));
  if (!is_lowercase_sha256(key.admitted_issue_digest)) return fail("Issue digest must be lowercase SHA-256");
  return maintenance::identifier(key.policy_version, "Policy version");
}

Result<std::string> checked_worker(std::string_view worker) {
  TRY(maintenance::identifier(worker, "Worker ID"));
  return std::string(worker);
}

Result<std::vector<MaintenanceClaim>> read_all_claims(util::Database& db) {
  util::Statement rows = TRY(db.prepare(
      "SELECT repository_id, issue_number, admitted_issue_digest, policy_version, worker_id, claimed_at_ms, "
      "commit_sha FROM maintenance_claims ORDER BY claimed_at_ms ASC"));
  std::vector<MaintenanceClaim> claims;
  while (TRY(rows.step()) == util::StepResult::Row) claims.push_back(TRY(claim_row(rows)));
  return claims;
}

// Only the key's numbers are checked. A claim without attempts and a key that matches no claim
// both give an empty vector.
Result<std::vector<AttemptRecord>> read_attempts(util::Database& db, const ClaimKey& key) {
  const KeyNumbers numbers = TRY(key_numbers(key));
  util::Statement rows = TRY(db.prepare(
      "SELECT attempt_number, policy_revision, publish_intent, head_sha, evidence_digest, result "
      "FROM maintenance_attempts WHERE repository_id=?1 AND issue_number=?2 AND admitted_issue_digest=?3 "
      "AND policy_version=?4 ORDER BY attempt_number ASC"));
  TRY(bind_key(rows, 1, numbers, key));
  std::vector<AttemptRecord> attempts;
  while (TRY(rows.step()) == util::StepResult::Row) attempts.push_back(TRY(attempt_row(rows)));
  return attempts;
}

// The expected worker is part of the WHERE clause, so the comparison and the write are one
// statement and no other writer can come between them. If the row holds "a", a call from "a" to
// "b" returns true; the same call repeated returns false, because the row now holds "b". False
// does not tell a missing claim from one held by someone else.
Result<bool> reassign_claim(util::Database& db, const ClaimKey& key, std::string_view expected_worker,
                            std::string_view new_worker) {
  TRY(checked_key(key));
  const std::string worker = TRY(checked_worker(new_worker));
  util::Statement update = TRY(db.prepare(
      "UPDATE maintenance_claims SET worker_id=?1 WHERE repository_id=?2 AND issue_number=?3 "
      "AND admitted_issue_digest=?4 AND policy_version=?5 AND worker_id=?6"));
  TRY(update.bind_text(1, worker));
  // The new worker takes ?1, so the key fills ?2 to ?5 and the expected worker comes after it at
  // ?6.
  TRY(bind_key(update, 2, TRY(key_numbers(key)), key));
  TRY(update.bind_text(6, expected_worker));
  TRY(update.run());
  // The four key columns are the primary key, so at most one row can change. The count is read
  // straight after the update, before another write on this connection can replace it.
  return db.changes() == 1;
}

// Attempts that already succeeded or failed keep their result, so a repeated call finds nothing
// left and returns 0. With attempt 1 failed and attempt 2 uncertain, the first call returns 1.
Result<std::uint64_t> fail_uncertain_attempts(util::Database& db, const ClaimKey& key) {
  TRY(checked_key(key));
  util::Statement update = TRY(db.prepare(
      "UPDATE maintenance_attempts SET result='failed' WHERE repository_id=?1 AND issue_number=?2 "
      "AND admitted_issue_digest=?3 AND policy_version=?4 AND result='uncertain'"));
  TRY(bind_key(update, 1, TRY(key_numbers(key)), key));
  TRY(update.run());
  return static_cast<std::uint64_t>(db.changes());
}

}  // namespace corvandel::automations::maintenance_store
