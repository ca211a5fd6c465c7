// A dot pipeline for the tool tests: it runs no agent, holds each task
// until the test lets it go, and notes the requests in the order they
// began.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/pipeline/task_request.h"
#include "core/dot/report/report.h"
#include "tests/core/dot/report/report_fixture.h"

namespace corvandel::testing {

class FakePipeline {
 public:
  Result<dot::report::Report> run(const dot::TaskRequest& request) {
    const std::string id = request.id.value_or("");
    std::unique_lock lock(mutex_);
    began_.push_back(id);
    requests_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_all_run_ || released_.count(id) > 0; });
    if (failure_) return fail(*failure_);
    dot::report::Report report = dot::report::testing::planned();
    report.id = id;
    report.task_id = request.task_id;
    report.task = request.task;
    return report;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
    changed_.notify_all();
  }
  // Tasks no longer wait, those that wait now included.
  void let_all_run() {
    std::lock_guard lock(mutex_);
    let_all_run_ = true;
    changed_.notify_all();
  }
  void wait_began(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return began_.size() >= count; });
  }
  std::vector<std::string> began() {
    std::lock_guard lock(mutex_);
    return began_;
  }
  std::vector<dot::TaskRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void fail_with(Error error) { failure_ = std::move(error); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> began_;
  std::set<std::string> released_;
  std::vector<dot::TaskRequest> requests_;
  bool let_all_run_ = false;
  std::optional<Error> failure_;
};

}  // namespace corvandel::testing
