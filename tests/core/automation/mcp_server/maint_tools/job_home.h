// A private home holding a job store, with jobs made and moved through the
// store itself, and the records a maintenance run writes directly
// (attempts, pull requests) added the way the run adds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/base/util/sqlite_params.h"
#include "core/jobs/store/store.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools::test_jobs {

using jobs::model::Job;
using jobs::state::JobState;
using jobs::store::JobChange;

inline constexpr std::int64_t kCreatedAt = 1000;

class JobHome {
 public:
  const std::filesystem::path& home() const { return dir_.path(); }
  jobs::store::JobStore& store() { return store_; }
  EngineConfig config() const { return {home(), std::nullopt, std::nullopt}; }

  ToolContext context(std::string tenant = "local", std::optional<std::string> correlation = std::nullopt) const {
    ToolContext context{auth::AuthContext::local_owner({}), config()};
    context.auth.tenant = std::move(tenant);
    context.auth.correlation_id = std::move(correlation);
    context.auth.store_dir = home() / "auth";
    return context;
  }

  Job create(std::uint64_t issue = 7, const std::string& tenant = "local",
             const std::string& repository = "octo/widgets", std::int64_t at = kCreatedAt) {
    jobs::model::NewJob request;
    request.tenant_id = tenant;
    request.owner = "alice";
    request.repository = repository;
    request.repository_id = 12;
    request.issue_number = issue;
    request.policy_revision = "rev-1";
    auto created = store_.create_or_get(request, at);
    EXPECT_TRUE(created) << created.error().full_message();
    return created->job;
  }

  // Moves the job along `path` under one lease, `last` going with the final
  // step; an unfinished job keeps the lease only when `keep_lease`.
  Job walk(const Job& job, const std::vector<JobState>& path, const JobChange& last = {}, bool keep_lease = false,
           std::int64_t now = 2000, std::int64_t ttl_ms = 60000) {
    auto lease = store_.acquire_lease(job.tenant_id, job.job_id, "runner-1", ttl_ms, now);
    EXPECT_TRUE(lease) << lease.error().full_message();
    Job moved = job;
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto next = store_.advance(*lease, path[i], i + 1 == path.size() ? last : JobChange{}, now);
      EXPECT_TRUE(next) << next.error().full_message();
      moved = *next;
    }
    if (!keep_lease) {
      EXPECT_TRUE(store_.release_lease(*lease));
    }
    return reread(moved);
  }

  Job reread(const Job& job) { return store_.get(job.tenant_id, job.job_id).value().value(); }

  void add_attempt(const Job& job, std::uint32_t number, std::uint32_t turn, const std::string& provider,
                   const std::string& outcome, std::int64_t started_at) {
    auto done = util::execute(store_.db(),
                              "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, "
                              "outcome) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              job.job_id, static_cast<std::int64_t>(number), static_cast<std::int64_t>(turn),
                              provider, started_at, outcome);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  void add_pr(const Job& job, const std::string& branch, const std::string& url) {
    auto done = util::execute(store_.db(),
                              "INSERT INTO job_prs VALUES (?1, ?2, ?3, ?4, 'abc123', ?5, ?5, 1, 1)",
                              static_cast<std::int64_t>(job.repository_id), branch, job.tenant_id, url, job.job_id);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  // What the run writes straight into the job row (the pull-request URL, an
  // evidence ref the store's own rules would refuse). `column` is a fixed
  // name from the test.
  template <class T>
  void set_column(const Job& job, const std::string& column, const T& value) {
    auto done = util::execute(store_.db(), "UPDATE jobs SET " + column + "=?2 WHERE job_id=?1", job.job_id, value);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  // Writes evidence below the home and returns its ref.
  std::string write_file(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path path = home() / relative;
    std::filesystem::create_directories(path.parent_path());
    corvandel::testing::write_file(path, bytes);
    return relative;
  }

 private:
  corvandel::testing::TempDir dir_;
  jobs::store::JobStore store_ = jobs::store::JobStore::open(dir_.path()).value();
};

}  // namespace corvandel::mcp_server::maint_tools::test_jobs
