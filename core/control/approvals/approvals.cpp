/*
 * Holds each request in one map under mutex_ from submit until a waiting thread collects its
 * outcome. submit stores an entry and announces it, wait sleeps on a condition variable shared by
 * all requests, and decide writes the decision into the entry and wakes the sleepers, after which
 * wait takes the entry out. Expiry and withdrawal are carried out by wait itself, on the asking
 * thread. Changes go through publish, which gives up mutex_ before the subscribers run; the
 * process-wide machine callbacks follow after that.
 */
#include "core/control/approvals/approvals.h"

#include <algorithm>
#include <utility>

#include "core/base/util/time.h"
#include "core/base/util/uuid.h"

namespace corvandel::control::approvals {
namespace {

std::mutex machine_mutex;
MachineNotes machine_notes;

// Returns a copy, so a callback runs without machine_mutex held and may itself install new notes.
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

nlohmann::ordered_json to_json(const Change& change) {
  return nlohmann::ordered_json{{"added", to_json(change.added)}, {"removed", change.removed}};
}

std::string_view decision_name(Decision decision) { return decision == Decision::Allow ? "allow" : "deny"; }

std::optional<std::string> remember_key(const std::optional<std::string>& chat_id,
                                        const std::optional<std::string>& run_id) {
  // An empty id counts as absent: chat "" with run "r1" gives "r1".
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
  std::unique_lock lock(mutex_);
  return submit_locked(lock, std::move(request));
}

ApprovalRequest Queue::submit_locked(std::unique_lock<std::mutex>& entries, ApprovalRequest request) {
  if (request.id.empty()) request.id = util::new_uuid_v4();
  request.created_at = now_unix();
  // With created_at 1000 and a time to live of 600 seconds this is 1600. wait does not go by it
  // but by the steady-clock deadline stored below, which a change of the system clock does not
  // move.
  request.expires_at = request.created_at + static_cast<std::uint64_t>(time_to_live_.count());
  std::optional<Resolution> decision;
  // The denial is stored in the entry, so the producer's later wait finds the closing reason
  // instead of "approval was cancelled".
  if (closed_reason_) decision = Resolution::denied(*closed_reason_);
  // A closed queue decides it at once: it never waits.
  const bool waits = !decision;
  entries_.insert_or_assign(request.id,
                            Entry{request, std::move(decision), std::chrono::steady_clock::now() + time_to_live_});
  // Even an empty change goes through publish, because that call releases the entries;
  // note_requested then runs without the lock.
  publish(entries, waits ? Change{{request}, {}} : Change{});
  note_requested(request);
  return request;
}

std::optional<std::string> Queue::over_limit_locked(const ApprovalRequest& request, const Limits& limits) const {
  const std::optional<std::string> key = scope_key(request);
  std::size_t total = 0;
  std::size_t same_chat = 0;
  for (const auto& [id, entry] : entries_) {
    // A decided entry that its producer has not collected yet no longer waits, and a request
    // submitted again replaces the one of its id, so neither takes up a place.
    if (entry.decision || id == request.id) continue;
    ++total;
    // Two absent keys compare equal, which puts all requests with neither chat nor run into one
    // group.
    if (scope_key(entry.request) == key) ++same_chat;
  }
  // The new request is not in the counts: with per_chat 16, 15 waiting let it in as the sixteenth
  // and 16 refuse it. When both limits are reached, this text is the one returned.
  if (same_chat >= limits.per_chat) {
    return std::to_string(same_chat) + " approvals already wait for " + (key ? "chat " + *key : "requests without a chat") +
           ", the most one chat may have; decide or let some expire first";
  }
  if (total >= limits.total) {
    return std::to_string(total) + " approvals already wait, the most Corvandel keeps; decide or let some expire first";
  }
  return std::nullopt;
}

tl::expected<ApprovalRequest, LimitError> Queue::submit_within(ApprovalRequest request, const Limits& limits) {
  // One lock spans the check and the store; otherwise two producers could both see the last free
  // place and take it.
  std::unique_lock lock(mutex_);
  if (auto refused = over_limit_locked(request, limits)) return tl::unexpected(LimitError{std::move(*refused)});
  return submit_locked(lock, std::move(request));
}

Resolution Queue::wait(const std::string& id) { return wait(id, std::stop_token()); }

Resolution Queue::wait(const std::string& id, const std::stop_token& withdrawn) {
  std::unique_lock lock(mutex_);
  while (true) {
    auto entry = entries_.find(id);
    if (entry == entries_.end()) return Resolution::denied("approval was cancelled");
    // Looked at before the deadline, so a decision already recorded counts even when this thread
    // wakes after the expiry.
    if (entry->second.decision) {
      Resolution decision = std::move(*entry->second.decision);
      entries_.erase(entry);
      return decision;
    }
    const bool expired = std::chrono::steady_clock::now() >= entry->second.deadline;
    if (expired || withdrawn.stop_requested()) {
      // Erased before publish lets go of the lock, so a decide that comes next finds nothing and
      // cannot report a second outcome.
      entries_.erase(entry);
      publish(lock, Change{{}, {id}});
      note_resolved(id, false, false);
      return Resolution::denied(expired ? "no decision before the approval expired"
                                        : "approval was withdrawn: its asker went away");
    }
    // The predicate looks the id up again because the map can change while the lock is released.
    // Whatever ends the sleep, the loop starts over and judges the entry afresh.
    decided_.wait_until(lock, withdrawn, entry->second.deadline, [&] {
      auto now = entries_.find(id);
      return now == entries_.end() || now->second.decision.has_value();
    });
  }
}

tl::expected<ApprovalRequest, ApprovalError> Queue::decide(const std::string& id, Resolution resolution) {
  ApprovalRequest decided;
  // Read now, since resolution is moved into the entry before note_resolved needs the answer.
  const bool allowed = resolution.allowed();
  bool remembered = false;
  std::unique_lock lock(mutex_);
  auto entry = entries_.find(id);
  if (entry == entries_.end() || entry->second.decision) return tl::unexpected(ApprovalError{id});
  // A copy, because the waiter may erase the entry as soon as publish gives up the lock.
  decided = entry->second.request;
  // A deny never remembers anything, whatever its flag says.
  if (resolution.allowed() && resolution.remember) {
    if (auto key = scope_key(decided)) {
      remembered_[*key].push_back(decided.tool_name);
      remembered = true;
    }
  }
  entry->second.decision = std::move(resolution);
  // Waking a single thread could pick one whose request is still open and leave the right one
  // asleep.
  decided_.notify_all();
  publish(lock, Change{{}, {id}});
  note_resolved(id, allowed, remembered);
  return decided;
}

std::vector<ApprovalRequest> Queue::pending_locked() const {
  std::vector<ApprovalRequest> waiting;
  for (const auto& [id, entry] : entries_) {
    if (!entry.decision) waiting.push_back(entry.request);
  }
  // created_at counts whole seconds, so ties are likely; the stable sort leaves them in the map's
  // order, by id.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.created_at < b.created_at; });
  return waiting;
}

std::vector<ApprovalRequest> Queue::pending() const {
  std::lock_guard lock(mutex_);
  return pending_locked();
}

void Queue::deny_all(const std::string& reason) {
  // Works from a copy of the list and locks anew for each request. One that was decided or expired
  // in between makes decide return an error, which is dropped because nothing is left to deny.
  for (const ApprovalRequest& request : pending()) (void)decide(request.id, Resolution::denied(reason));
}

void Queue::close(const std::string& reason) {
  {
    // The reason is set before the denials: a request stored earlier is in the list deny_all
    // takes, a later one is denied on arrival. The block ends the lock first, since deny_all locks
    // the same mutex.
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

void Queue::publish(std::unique_lock<std::mutex>& entries, Change change) const {
  // Taken before the entries are released; otherwise another thread could overtake this one and
  // report a removal ahead of its addition. It stays held during the calls, so a subscriber must
  // not call subscribe.
  std::lock_guard order(subscribers_mutex_);
  entries.unlock();
  if (change.added.empty() && change.removed.empty()) return;
  for (const Subscriber& subscriber : subscribers_) subscriber(change);
}

}  // namespace corvandel::control::approvals
