// A job store in a private home, with the shortcuts the store's tests share:
// a request for a job, a job put straight into a state, its events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/util/sqlite.h"
#include "core/jobs/store/store.h"
#include "core/jobs/store/store_error.h"
#include "core/base/util/sqlite_params.h"
#include "tests/support/test_support.h"

namespace corvandel::jobs::store::testing {

using state::JobState;

class StoreTest : public ::testing::Test {
 protected:
  corvandel::testing::TempDir home;
  JobStore store = JobStore::open(home.path()).value();

  static model::NewJob request(std::uint64_t issue = 7, std::string repository = "octo/widgets") {
    model::NewJob job;
    job.tenant_id = "local";
    job.owner = "alice";
    job.repository = std::move(repository);
    job.repository_id = 12;
    job.issue_number = issue;
    return job;
  }

  model::Job create(const model::NewJob& job, std::int64_t now = 1000) {
    auto created = store.create_or_get(job, now);
    EXPECT_TRUE(created.has_value()) << created.error().full_message();
    return created->job;
  }
  model::Job create(std::uint64_t issue = 7) { return create(request(issue)); }

  // Writes a column straight into the row: the shortest way to a job in a
  // given state or with a given lease.
  template <class... Args>
  void update(const model::Job& job, const std::string& assignments, const Args&... values) {
    auto done = util::execute(store.db(), "UPDATE jobs SET " + assignments + " WHERE job_id=?1",
                                         job.job_id, values...);
    ASSERT_TRUE(done.has_value()) << done.error().full_message();
  }
  void put_in(const model::Job& job, JobState state) {
    update(job, "state=?2", std::string(state::state_name(state)));
  }

  model::Job reread(const model::Job& job) { return store.get(job.tenant_id, job.job_id).value().value(); }

  std::vector<model::JobEvent> events_of(const model::Job& job) {
    return store.events(job.tenant_id, job.job_id, 0, 500).value();
  }

  std::int64_t count(const std::string& sql) {
    auto stmt = store.db().prepare(sql).value();
    EXPECT_EQ(stmt.step().value(), util::StepResult::Row);
    return stmt.column_int64(0);
  }
};

// The typed refusal of a failed call, or nullptr.
template <class T>
const JobStoreError* refusal(const Result<T>& result) {
  return result.has_value() ? nullptr : find_store_error(result.error());
}

}  // namespace corvandel::jobs::store::testing
