#include "tests/core/jobs/store/store_fixture.h"

#include <gtest/gtest.h>

#include "core/jobs/maintenance_store/maintenance_store.h"
#include "tests/support/agent_tool_fixtures.h"

namespace corvandel::jobs::store::testing {

util::Database StoreHome::connect() const {
  auto db = automations::maintenance_store::open_private_connection(folder());
  if (!db) ADD_FAILURE() << db.error().full_message();
  return std::move(*db);
}

void StoreHome::exec(const std::string& sql) const {
  util::Database db = connect();
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().full_message();
}

std::int64_t StoreHome::count(const std::string& sql) const {
  const auto found = rows(sql);
  return found.empty() ? -1 : std::stoll(found.front());
}

std::vector<std::string> StoreHome::rows(const std::string& sql) const {
  util::Database db = connect();
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().full_message();
  std::vector<std::string> out;
  if (!stmt) return out;
  while (true) {
    auto step = stmt->step();
    EXPECT_TRUE(step) << sql;
    if (!step || *step == util::StepResult::Done) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) line += "|";
      line += stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
    }
    out.push_back(line);
  }
  return out;
}

void StoreHome::add_claim(std::uint64_t repository_id, std::uint64_t issue, const std::string& digest,
                          const std::string& policy, std::int64_t claimed_at, const std::string& commit,
                          const std::string& worker) const {
  using corvandel::testing::sql_quote;
  exec(
      "INSERT INTO maintenance_claims (repository_id, issue_number, admitted_issue_digest, policy_version, "
      "worker_id, claimed_at_ms, commit_sha) VALUES (" +
      std::to_string(repository_id) + ", " + std::to_string(issue) + ", " + sql_quote(digest) + ", " +
      sql_quote(policy) + ", " + sql_quote(worker) + ", " + std::to_string(claimed_at) + ", " + sql_quote(commit) +
      ")");
}

void StoreHome::add_attempt(std::uint64_t repository_id, std::uint64_t issue, const std::string& digest, int number,
                            const std::string& result, const std::string& policy) const {
  using corvandel::testing::sql_quote;
  exec(
      "INSERT INTO maintenance_attempts (repository_id, issue_number, admitted_issue_digest, policy_version, "
      "attempt_number, policy_revision, publish_intent, head_sha, evidence_digest, result) VALUES (" +
      std::to_string(repository_id) + ", " + std::to_string(issue) + ", " + sql_quote(digest) + ", " +
      sql_quote(policy) + ", " + std::to_string(number) + ", 'r1', 'none', " + sql_quote(std::string(40, 'c')) + ", " +
      sql_quote(std::string(64, 'e')) + ", " + sql_quote(result) + ")");
}

}  // namespace corvandel::jobs::store::testing
