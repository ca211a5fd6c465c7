// The approvals queue: tool-use requests of coding agents waiting for the
// user's allow or deny, in memory for the life of the process. Producers
// (chat runs, the control method "request_approval") submit a request and
// block in wait on their own thread; deciders (the window's commands and
// the machine endpoint, never an agent) decide it; subscribers (the
// window) hear every change of the waiting list. An allow with "remember"
// lets later requests of that tool in the same chat or run through without
// asking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvandel::control::approvals {

inline constexpr std::chrono::seconds kDefaultTimeToLive{600};

struct ApprovalRequest {
  // Left empty by a producer, submit fills in a fresh UUID.
  std::string id;
  // Who asks: the agent kind or tool that wants the approval.
  std::string source;
  std::optional<std::string> chat_id;
  std::optional<std::string> run_id;
  std::string tool_name;
  // The tool call's input as the agent gave it.
  nlohmann::json input;
  // Set by submit, whole seconds since the Unix epoch.
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  // {"id","source","chatId","runId","toolName","input","createdAt",
  // "expiresAt"}, null for an absent chat or run.
  nlohmann::ordered_json to_json() const;
};

// Requests as a JSON array, in the given order.
nlohmann::ordered_json to_json(const std::vector<ApprovalRequest>& requests);

// One change of the waiting list: requests that wait from now on (one
// submitted again under its id replaces the old one), oldest first, and
// the ids of requests that no longer wait.
struct Change {
  std::vector<ApprovalRequest> added;
  std::vector<std::string> removed;
};
// {"added": [request…], "removed": [id…]}
nlohmann::ordered_json to_json(const Change& change);

// How many requests a producer outside the process may keep waiting.
struct Limits {
  // For one chat (else one run; requests with neither count together).
  std::size_t per_chat = 16;
  std::size_t total = 64;
};

// A request refused by the limits; the text says which.
struct LimitError {
  std::string message;
};

enum class Decision { Allow, Deny };
// "allow" or "deny".
std::string_view decision_name(Decision decision);

struct Resolution {
  Decision decision = Decision::Deny;
  // The user asked to remember an allow.
  bool remember = false;
  // Why a request was denied.
  std::optional<std::string> reason;

  static Resolution denied(std::string reason) { return {Decision::Deny, false, std::move(reason)}; }
  bool allowed() const { return decision == Decision::Allow; }
  bool operator==(const Resolution&) const = default;
};

// Deciding a request that is not waiting.
struct ApprovalError {
  std::string id;
  // "approval <id> is not pending"
  std::string message() const { return "approval " + id + " is not pending"; }
};

// The chat id when present and not empty, else the run id when present and
// not empty, else none: whom a remembered allow belongs to.
std::optional<std::string> remember_key(const std::optional<std::string>& chat_id,
                                        const std::optional<std::string>& run_id);
std::optional<std::string> scope_key(const ApprovalRequest& request);

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t now_unix();

// What the machine endpoint hears of approvals, once it is there; until
// then nothing. Installed process-wide; empty members hear nothing.
struct MachineNotes {
  std::function<void(const ApprovalRequest& request)> requested;
  std::function<void(const std::string& id, bool allowed, bool remembered)> resolved;
};
void set_machine_notes(MachineNotes notes);

// Called with every change of the waiting list, on the thread that made it,
// in the order of the changes, never while the queue's entries are locked.
// A subscriber must not change the queue.
using Subscriber = std::function<void(const Change& change)>;

class Queue {
 public:
  explicit Queue(std::chrono::seconds time_to_live = kDefaultTimeToLive);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Stores the request as waiting (replacing one of the same id) with its
  // times set, tells the subscribers and the machine session, and returns
  // it as stored.
  ApprovalRequest submit(ApprovalRequest request);
  // As submit, unless the waiting requests (of every producer) already
  // reach a limit: then nothing is stored.
  tl::expected<ApprovalRequest, LimitError> submit_within(ApprovalRequest request, const Limits& limits);
  // Blocks until the request is decided or expires, then forgets it. Never
  // fails: an unknown id is denied "approval was cancelled", an expired
  // one "no decision before the approval expired".
  Resolution wait(const std::string& id);
  // The same, and a stop (its asker went away) withdraws a request still
  // waiting: it is forgotten and denied "approval was withdrawn: its asker
  // went away".
  Resolution wait(const std::string& id, const std::stop_token& withdrawn);
  // Records the decision of a waiting request and wakes its waiter; an
  // allow with remember remembers the tool for the request's scope key.
  tl::expected<ApprovalRequest, ApprovalError> decide(const std::string& id, Resolution resolution);
  // The requests still waiting for a decision, oldest first.
  std::vector<ApprovalRequest> pending() const;
  // Denies every waiting request with the reason.
  void deny_all(const std::string& reason);
  // At exit: denies every waiting request, and every one submitted from
  // now on at once, with the reason, so that no producer waits any more.
  void close(const std::string& reason);
  // Heard from the next change on.
  void subscribe(Subscriber subscriber);
  // Whether the tool (byte for byte) was allowed with remember for the key.
  bool remembered(const std::string& key, const std::string& tool_name) const;

 private:
  struct Entry {
    ApprovalRequest request;
    std::optional<Resolution> decision;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<ApprovalRequest> pending_locked() const;
  // Stores the request and tells of it; releases the entries.
  ApprovalRequest submit_locked(std::unique_lock<std::mutex>& entries, ApprovalRequest request);
  std::optional<std::string> over_limit_locked(const ApprovalRequest& request, const Limits& limits) const;
  // Tells the subscribers, releasing the entries only once the change is
  // theirs to hear, so that changes reach them in their order.
  void publish(std::unique_lock<std::mutex>& entries, Change change) const;

  const std::chrono::seconds time_to_live_;
  mutable std::mutex mutex_;
  std::condition_variable_any decided_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<std::string>> remembered_;
  std::optional<std::string> closed_reason_;
  mutable std::mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;
};

}  // namespace corvandel::control::approvals
