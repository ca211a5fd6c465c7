// The approvals in the projects' event feeds, which the local engine
// serves: a request that starts waiting, and one that no longer waits,
// become an event of kind "approval" in the feed of its chat's project,
// or of every recent project when it belongs to none known. The engine's
// readers (the window's phone link among them, which wakes paired phones)
// so hear of approvals without asking the queue over and over.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "core/control/approvals/approvals.h"

namespace corvandel::control::approvals::feed {

// {"approval_id","state":"waiting","tool_name","source","chat_id"}
nlohmann::json waiting_data(const ApprovalRequest& request);
// {"approval_id","state":"decided"}
nlohmann::json decided_data(const std::string& id);

// The engine's ids of the projects a request belongs to: its chat's
// project, else every recent project.
std::vector<std::string> projects_of(const ApprovalRequest& request);

// Writes the events on a thread of its own, in the order of the changes,
// so that the queue's producers and deciders never wait on a file. A
// failed write goes to standard error; the approval itself is unchanged.
class Writer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Writer>> start();
  // Writes what is still queued, then ends its thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A queue subscriber: hands the change to the thread.
  void changed(const Change& change);

 private:
  Writer() = default;
  void run(const std::stop_token& stop);
  void write(const Change& change);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Change> changes_;
  // The projects each waiting request was told to, for its decided event.
  std::map<std::string, std::vector<std::string>> told_;
  util::OwnedThread thread_;  // declared last: stopped and joined first
};

}  // namespace corvandel::control::approvals::feed
