#include "core/control/approvals/approvals.h"

#include <algorithm>
#include <utility>

#include "core/base/util/time.h"
#include "core/base/util/uuid.h"

namespace corvandel::control::approvals {
namespace {

std::mutex machine_mutex;
MachineNotes machine_notes;

MachineNotes installed_notes() {
  std::lock_guard lock(machine_mutex);
  return machine_notes;
}

void note_requested(const ApprovalRequest& request) {
  if (auto notes = installed_notes(); notes.requested) notes.requested(request);
}

void note_resolved(const std::string& id, bool allowed, bool remembered) {
  if (auto notes = installed_notes(); notes.resolved) notes.resolved(id, allowed, remembered);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ApprovalRequest::to_json() const {
  return nlohmann::ordered_json{{"id", id},
                                {"source", source},
                                {"chatId", optional_text(chat_id)},
                                {"runId", optional_text(run_id)},
                                {"toolName", tool_name},
                                {"input", input},
                                {"createdAt", created_at},
                                {"expiresAt", expires_at}};
}

nlohmann::ordered_json to_json(const std::vector<ApprovalRequest>& requests) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ApprovalRequest& request : requests) list.push_back(request.to_json());
  return list;
}

std::string_view decision_name(Decision decision) { return decision == Decision::Allow ? "allow" : "deny"; }

std::optional<std::string> remember_key(const std::optional<std::string>& chat_id,
                                        const std::optional<std::string>& run_id) {
  if (chat_id && !chat_id->empty()) return chat_id;
  if (run_id && !run_id->empty()) return run_id;
  return std::nullopt;
}

std::optional<std::string> scope_key(const ApprovalRequest& request) {
  return remember_key(request.chat_id, request.run_id);
}

std::uint64_t now_unix() { return util::now_unix_secs_unsigned(); }

void set_machine_notes(MachineNotes notes) {
  std::lock_guard lock(machine_mutex);
  machine_notes = std::move(notes);
}

Queue::Queue(std::chrono::seconds time_to_live) : time_to_live_(time_to_live) {}

ApprovalRequest Queue::submit(ApprovalRequest request) {
  if (request.id.empty()) request.id = util::new_uuid_v4();
  request.created_at = now_unix();
  request.expires_at = request.created_at + static_cast<std::uint64_t>(time_to_live_.count());
  {
    std::lock_guard lock(mutex_);
    std::optional<Resolution> decision;
    if (closed_reason_) decision = Resolution::denied(*closed_reason_);
    entries_.insert_or_assign(request.id,
                              Entry{request, std::move(decision), std::chrono::steady_clock::now() + time_to_live_});
  }
  notify_subscribers();
  note_requested(request);
  return request;
}

Resolution Queue::wait(const std::string& id) {
  std::unique_lock lock(mutex_);
  while (true) {
    auto entry = entries_.find(id);
    if (entry == entries_.end()) return Resolution::denied("approval was cancelled");
    if (entry->second.decision) {
      Resolution decision = std::move(*entry->second.decision);
      entries_.erase(entry);
      return decision;
    }
    const auto deadline = entry->second.deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      entries_.erase(entry);
      lock.unlock();
      notify_subscribers();
      note_resolved(id, false, false);
      return Resolution::denied("no decision before the approval expired");
    }
    decided_.wait_until(lock, deadline);
  }
}

tl::expected<ApprovalRequest, ApprovalError> Queue::decide(const std::string& id, Resolution resolution) {
  ApprovalRequest decided;
  const bool allowed = resolution.allowed();
  bool remembered = false;
  {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(id);
    if (entry == entries_.end() || entry->second.decision) return tl::unexpected(ApprovalError{id});
    decided = entry->second.request;
    // A deny never remembers anything, whatever its flag says.
    if (resolution.allowed() && resolution.remember) {
      if (auto key = scope_key(decided)) {
        remembered_[*key].push_back(decided.tool_name);
        remembered = true;
      }
    }
    entry->second.decision = std::move(resolution);
    decided_.notify_all();
  }
  notify_subscribers();
  note_resolved(id, allowed, remembered);
  return decided;
}

std::vector<ApprovalRequest> Queue::pending_locked() const {
  std::vector<ApprovalRequest> waiting;
  for (const auto& [id, entry] : entries_) {
    if (!entry.decision) waiting.push_back(entry.request);
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.created_at < b.created_at; });
  return waiting;
}

std::vector<ApprovalRequest> Queue::pending() const {
  std::lock_guard lock(mutex_);
  return pending_locked();
}

void Queue::deny_all(const std::string& reason) {
  for (const ApprovalRequest& request : pending()) (void)decide(request.id, Resolution::denied(reason));
}

void Queue::close(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    closed_reason_ = reason;
  }
  deny_all(reason);
}

void Queue::subscribe(Subscriber subscriber) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(std::move(subscriber));
}

bool Queue::remembered(const std::string& key, const std::string& tool_name) const {
  std::lock_guard lock(mutex_);
  auto tools = remembered_.find(key);
  if (tools == remembered_.end()) return false;
  return std::find(tools->second.begin(), tools->second.end(), tool_name) != tools->second.end();
}

void Queue::notify_subscribers() const {
  std::vector<ApprovalRequest> waiting = pending();
  std::lock_guard lock(subscribers_mutex_);
  for (const Subscriber& subscriber : subscribers_) subscriber(waiting);
}

}  // namespace corvandel::control::approvals
