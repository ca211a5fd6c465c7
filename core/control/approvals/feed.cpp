/*
 * Turns changes of the approvals queue into events in project feeds. changed only queues a copy
 * under the mutex; the writer's thread takes the changes out one by one, works out the projects
 * and appends the events. The projects told of a waiting request are kept until its removal, so
 * that both events reach the same feeds.
 */
#include "core/control/approvals/feed.h"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/control/chats/chats.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/project_id.h"

namespace corvandel::control::approvals::feed {

namespace {

constexpr std::string_view kKind = "approval";

std::optional<std::string> chat_project(const std::string& chat_id) {
  auto record = chats::load(chats::chats_dir(), chat_id);
  // A failed read, an absent record and a record without a project path all give none, which sends
  // projects_of on to the recent projects.
  if (!record || !*record) return std::nullopt;
  auto project = (*record)->find("projectPath");
  if (project == (*record)->end() || !project->is_string() || project->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return v0::project_id(project->get<std::string>());
}

std::vector<std::string> recent_project_ids() {
  std::vector<std::string> ids;
  auto store = recent::RecentStore::read(recent::store_path());
  if (!store) return ids;
  for (const auto& project : store->projects) ids.push_back(v0::project_id(project.path));
  return ids;
}

void append_each(const std::vector<std::string>& projects, const nlohmann::json& data) {
  for (const std::string& project : projects) {
    // A failure is reported and the loop goes on, so one unwritable feed does not keep the event
    // from the others.
    if (auto appended = v0::feed::append(project, kKind, data); !appended) {
      std::fprintf(stderr, "corvandel approvals: the event feed of %s was not told: %s\n", project.c_str(),
                   appended.error().full_message().c_str());
    }
  }
}

}  // namespace

nlohmann::json waiting_data(const ApprovalRequest& request) {
  return {{"approval_id", request.id},
          {"state", "waiting"},
          {"tool_name", request.tool_name},
          {"source", request.source},
          {"chat_id", request.chat_id ? nlohmann::json(*request.chat_id) : nlohmann::json(nullptr)}};
}

nlohmann::json decided_data(const std::string& id) { return {{"approval_id", id}, {"state", "decided"}}; }

std::vector<std::string> projects_of(const ApprovalRequest& request) {
  if (request.chat_id) {
    if (auto project = chat_project(*request.chat_id)) return {*project};
  }
  return recent_project_ids();
}

Result<std::unique_ptr<Writer>> Writer::start() {
  std::unique_ptr<Writer> writer(new Writer());
  // The thread keeps this plain pointer; it stays valid when the unique_ptr is moved to the
  // caller, as the object itself does not move.
  Writer* self = writer.get();
  writer->thread_ = TRY(util::OwnedThread::start("corvandel-apfeed", [self](std::stop_token stop) { self->run(stop); }));
  return writer;
}

Writer::~Writer() { thread_.stop_and_join(); }

void Writer::changed(const Change& change) {
  std::lock_guard lock(mutex_);
  changes_.push_back(change);
  ready_.notify_one();
}

void Writer::run(const std::stop_token& stop) {
  while (true) {
    std::unique_lock lock(mutex_);
    // A stop also ends the wait, but with changes left the loop goes on and writes them first.
    ready_.wait(lock, stop, [&] { return !changes_.empty(); });
    if (changes_.empty()) return;  // stopped, and everything written
    Change change = std::move(changes_.front());
    changes_.pop_front();
    // Released before the file work, so changed never waits for a write.
    lock.unlock();
    write(change);
  }
}

void Writer::write(const Change& change) {
  for (const ApprovalRequest& request : change.added) {
    std::vector<std::string> projects = projects_of(request);
    append_each(projects, waiting_data(request));
    // Used by the writer's thread alone, hence without the lock. The list is kept because the
    // recent projects may differ by the time of the decision.
    told_[request.id] = std::move(projects);
  }
  for (const std::string& id : change.removed) {
    auto told = told_.find(id);
    // No waiting event was written for this id, so there is none to follow up.
    if (told == told_.end()) continue;
    append_each(told->second, decided_data(id));
    told_.erase(told);
  }
}

}  // namespace corvandel::control::approvals::feed
