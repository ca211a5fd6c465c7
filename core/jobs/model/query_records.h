// What the job store's queries give back besides single jobs: one page of
// a listing and a pull-request record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs/model/model.h"

namespace corvandel::jobs::model {

// One page of a listing, newest first. The cursor names the last job on
// the page: its creation time in decimal, ":", its job id.
struct JobPage {
  std::vector<Job> jobs;
  std::optional<std::string> next_cursor;
};

// The draft pull request recorded for one repository branch.
struct PrRecord {
  std::uint64_t repository_id = 0;
  std::string branch;
  std::string url;
  std::string head_sha;
  std::string first_job_id;
  std::string last_job_id;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

}  // namespace corvandel::jobs::model
