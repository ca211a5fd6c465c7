// The dot tasks of the workspace's projects, as the engine serves them.
// A task is a line of dot's task log: listed and read there, created there
// ("created", with the engine's record of its whole title and agent), and
// run by the dot worker (`corvandel-desktop do`) as a child of the engine,
// which holds one of dot's run slots for it. The worker's standard input
// is its lease: when the engine stops, the worker ends the task's
// processes and records the task "interrupted"; a worker that dies leaves
// that to the engine, and an engine that died to the next one. Each
// creation, change of state and report becomes an event of the project's
// feed ("task", "moved", "report").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "sidecar/answers.h"
#include "sidecar/workspace_projects.h"

namespace corvandel::sidecar::tasks {

class Tasks {
 public:
  // Settles the runs an engine before this one left, and starts watching
  // the runs' task lines.
  [[nodiscard]] static Result<std::unique_ptr<Tasks>> start();
  // Ends every worker's lease and waits until each has recorded its task.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // The project's tasks, newest first.
  Reply list(const workspace_projects::Project& project);
  // Body {"title": text, "dot_id": agent id or null}.
  Reply create(const workspace_projects::Project& project, std::string_view body);
  Reply get(std::string_view task_id);
  // Starts a created task's worker; answers the task as it then stands.
  Reply run(std::string_view task_id);

  struct Run;

 private:
  Tasks() = default;
  void adopt_earlier_runs();
  void watch(const std::stop_token& stop);
  // Tells the feed of the task's state when it changed.
  void follow(Run& run);
  void wait_for_worker(const std::shared_ptr<Run>& run, const std::stop_token& stop);
  void settle(const std::shared_ptr<Run>& run, const std::string& output, std::optional<int> wait_status);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  // Orders the feed's events of one task's changes.
  std::mutex told_mutex_;
  util::ThreadGroup waiters_;
  util::OwnedThread watcher_;  // declared last: stopped and joined first
};

}  // namespace corvandel::sidecar::tasks
