// Internal to the desktop's Codex driver (codex_run*.cpp and its tests):
// the run handle that cancels, answers and approvals reach, the driver of
// one turn's app-server conversation, and the messages it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "core/base/util/owned_thread.h"
#include "core/control/approvals/approvals.h"
#include "src/chat/seams.h"
#include "src/chat/turn.h"

namespace corvandel::chat::codex_run {

using nlohmann::json;

// Each event line the driver produces, for the window (through the limit
// watch and the machine session).
using LineSink = std::function<void(const json& line)>;

// One question request of Codex: the ids shown to the user with Codex's
// own question ids, the request id to echo, and the answers so far.
struct Questions {
  std::vector<std::pair<std::string, std::string>> ids;
  json request_id;
  std::map<std::string, json> answers;
};

class Handle {
 public:
  Handle(std::string run_id, std::optional<std::string> chat_id, util::UniqueFd stdin_pipe,
         std::shared_ptr<control::approvals::Queue> approvals);

  const std::string& run_id() const { return run_id_; }
  const std::optional<std::string>& chat_id() const { return chat_id_; }
  const std::shared_ptr<control::approvals::Queue>& approvals() const { return approvals_; }
  bool ended() const { return ended_.load(); }

  // Writes the message compact on one line; no other message interleaves.
  Outcome<void> send(const json& message);
  // As send, but only when it cannot block: false when another write holds
  // the input for longer than a moment or the pipe has no room (a paused
  // app server). For the interrupt, which callers send while holding the
  // run registry's lock.
  bool send_now(const json& message);

  void set_turn(std::string thread_id, std::string turn_id);
  std::optional<std::pair<std::string, std::string>> turn() const;

  // A question request: its questions wait for the user's answers, each
  // shown as one "question" line.
  Outcome<void> ask(const json& message, const LineSink& sink);
  // One answer; once every question of its request is answered, one reply
  // carries them all.
  Outcome<void> answer(const std::string& shown_id, const std::string& text);
  // Withdraws the waiting requests with that request id (every one without
  // a filter); the "question.expired" lines of their unanswered questions.
  std::vector<json> expire_questions(const json* request_id);
  // The turn is over: no approval reaches the queue any more, and the
  // waiting ones of this run are denied.
  void expire_approvals();
  // Waits for the user's decision on a thread of its own, so that Codex's
  // messages keep flowing meanwhile.
  [[nodiscard]] Result<void> start_decider(std::function<void()> body);
  // Joins the deciders: once the approvals expired and the app server is
  // gone, none of them waits any more.
  void join_deciders() { deciders_.stop_and_join(); }

 private:
  const std::string run_id_;
  const std::optional<std::string> chat_id_;
  std::timed_mutex stdin_mutex_;
  util::UniqueFd stdin_;
  mutable std::mutex turn_mutex_;
  std::optional<std::pair<std::string, std::string>> turn_;
  std::mutex questions_mutex_;
  std::vector<Questions> questions_;
  const std::shared_ptr<control::approvals::Queue> approvals_;
  std::atomic<bool> ended_{false};
  util::ThreadGroup deciders_;
};

// The process-wide table of running Codex turns by run id.
struct Handles {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Handle>, std::less<>> by_run;
};
Handles& handles();
std::shared_ptr<Handle> find_handle(const std::string& run_id);

// Drives one turn to its end: true when Codex reported it completed or
// interrupted, false when it failed; an error sentence ends the turn. A
// line too long to keep is passed over after `on_cut`.
Outcome<bool> drive(const std::shared_ptr<Handle>& handle, util::LineReader& reader, const ChatTurn& turn,
                    const LineSink& sink, const std::function<void()>& on_cut);

// Interrupts the run's turn; false when it is not a Codex run, its turn has
// not started or the request could not be written.
bool cancel(const std::string& run_id);
// None when the run is not a Codex run.
std::optional<Outcome<void>> answer(const std::string& run_id, const std::string& shown_id,
                                    const std::string& text);

// ---- Messages (exact shapes; keys sorted by the JSON object) ----
json initialize_request();
json initialized_notification();
json thread_request(const ChatTurn& turn);
json turn_request(const ChatTurn& turn, const std::string& thread_id, const std::string& model);
json interrupt_request(const std::string& thread_id, const std::string& turn_id);
json unsupported_reply(const json& id);
json failed_line(const std::string& message);
// A copy of the item as the window reads it (snake-case types and the
// output and exit code members beside Codex's own).
json translate_item(const json& item);
// "<run>:<request id as compact JSON>:<position>".
std::string shown_question_id(const std::string& run_id, const json& request_id, std::size_t position);

// The approval's input: the request's params completed from the started
// item it names.
json approval_input(const json& params, const std::map<std::string, json>& started_items);
// "Shell" for command approvals, "Edit" for file changes.
std::string approval_tool(const std::string& method);
// {"decision": "accept"} or {"decision": "decline"}; blocks until the user
// decides, the request expires or the turn ends.
json ask_approval(const Handle& handle, const std::string& method, const json& input);

}  // namespace corvandel::chat::codex_run
