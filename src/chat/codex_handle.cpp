// The run handle of a Codex turn: its writer to the app server, its turn,
// the questions waiting for the user's answers and the turn's approvals.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "core/base/redact/redact.h"
#include "core/base/util/json.h"
#include "src/chat/codex_run_internal.h"

namespace corvandel::chat::codex_run {

namespace {

namespace approvals = control::approvals;
using Failure = tl::unexpected<std::string>;

constexpr const char* kTurnEnded = "The Codex turn ended";
// A write holds the input only this long unless it is blocked on a full
// pipe, where the interrupt could not go either.
constexpr std::chrono::milliseconds kInterruptWait{50};

// The labels of the question's options, skipping options without one.
json option_labels(const json& question) {
  // Missing options, or options that are no array, give an empty list, not null, so the question
  // line has the same shape either way.
  json labels = json::array();
  const json* options = util::member(question, "options");
  if (options == nullptr || !options->is_array()) return labels;
  for (const json& option : *options) {
    if (auto label = util::text_member(option, "label")) labels.push_back(*label);
  }
  return labels;
}

// The input as the queue shows it: secrets masked; null when masking left
// no JSON behind.
json redacted(const json& input) {
  // Masking works on the serialized text and may damage its syntax, which is why the result is
  // parsed again before use.
  auto parsed = util::parse_strict(redact::redact(util::to_compact(input)));
  return parsed ? std::move(*parsed) : json();
}

}  // namespace

Handle::Handle(std::string run_id, std::optional<std::string> chat_id, util::UniqueFd stdin_pipe,
               std::shared_ptr<approvals::Queue> approvals)
    : run_id_(std::move(run_id)),
      chat_id_(std::move(chat_id)),
      stdin_(std::move(stdin_pipe)),
      approvals_(std::move(approvals)) {}

// The driver, the approval threads and the user's answers all write to the same pipe. The lock
// covers the whole line, so two messages cannot mix; the text is built before taking it to keep
// the hold short.
Outcome<void> Handle::send(const json& message) {
  const std::string line = util::to_compact(message) + "\n";
  std::lock_guard lock(stdin_mutex_);
  util::PipeSignalHeld held;
  if (auto written = util::write_all(stdin_.get(), line.data(), line.size()); !written) {
    return Failure(written.error().message());
  }
  return {};
}

// Gives up where send() would block: false when the lock is not free in time, the line exceeds
// PIPE_BUF or the pipe has no room. A cancel must not hang behind an app server that has stopped
// reading.
bool Handle::send_now(const json& message) {
  const std::string line = util::to_compact(message) + "\n";
  std::unique_lock lock(stdin_mutex_, kInterruptWait);
  // A line this short goes through whole whenever the pipe has room.
  if (!lock.owns_lock() || line.size() > PIPE_BUF || !util::writable_now(stdin_.get())) return false;
  util::PipeSignalHeld held;
  return util::write_all(stdin_.get(), line.data(), line.size()).has_value();
}

// Both ids are stored under one lock, so a cancel on another thread cannot pair a thread with the
// wrong turn.
void Handle::set_turn(std::string thread_id, std::string turn_id) {
  std::lock_guard lock(turn_mutex_);
  turn_.emplace(std::move(thread_id), std::move(turn_id));
}

std::optional<std::pair<std::string, std::string>> Handle::turn() const {
  std::lock_guard lock(turn_mutex_);
  return turn_;
}

// All questions are checked before anything is stored or shown, so a fault in the third leaves no
// trace of the first two.
Outcome<void> Handle::ask(const json& message, const LineSink& sink) {
  Questions request{{}, util::member_or_null(message, "id"), {}};
  const json params = util::member_or_null(message, "params");
  const json* asked = util::member(params, "questions");
  if (asked == nullptr || !asked->is_array()) return Failure("Codex sent malformed questions");
  if (asked->empty()) return Failure("Codex sent an empty question request");
  std::vector<json> lines;
  for (std::size_t position = 0; position < asked->size(); ++position) {
    const json& question = (*asked)[position];
    auto codex_id = util::text_member(question, "id");
    if (!codex_id || codex_id->empty()) return Failure("Codex question has no id");
    auto prompt = util::text_member(question, "question");
    if (!prompt || prompt->empty()) return Failure("Codex question has no prompt");
    // The position goes into the shown id because one request can hold several questions under a
    // single request id.
    std::string shown = shown_question_id(run_id_, request.request_id, position);
    lines.push_back({{"type", "question"}, {"id", shown}, {"prompt", *prompt}, {"options", option_labels(question)}});
    request.ids.emplace_back(std::move(shown), std::move(*codex_id));
  }
  {
    // Stored before the lines go out, so an answer given the moment a question appears finds it
    // waiting. The sink is called after the lock is released.
    std::lock_guard lock(questions_mutex_);
    questions_.push_back(std::move(request));
  }
  for (const json& line : lines) sink(line);
  return {};
}

// Codex gets one reply per request, holding all its answers. With two questions, the first answer
// is stored (1 < 2) and returns; the second sends both and removes the request.
Outcome<void> Handle::answer(const std::string& shown_id, const std::string& text) {
  std::lock_guard lock(questions_mutex_);
  for (auto request = questions_.begin(); request != questions_.end(); ++request) {
    for (const auto& [shown, codex_id] : request->ids) {
      if (shown != shown_id) continue;
      if (request->answers.contains(codex_id)) return Failure("That question was already answered");
      request->answers[codex_id] = json{{"answers", json::array({text})}};
      if (request->answers.size() < request->ids.size()) return {};
      json answers(request->answers);
      // send() takes stdin_mutex_ while questions_mutex_ is held. Keep that order: code holding
      // the input lock must not ask for the questions lock.
      auto written = send({{"id", request->request_id}, {"result", {{"answers", std::move(answers)}}}});
      if (!written) return written;
      // Erasing invalidates the iterators of both loops, so the return must follow directly.
      questions_.erase(request);
      return {};
    }
  }
  return Failure("That question is no longer waiting");
}

// A null request_id takes every waiting request, otherwise only those with an equal id. The lines
// are returned for the caller to send, so no sink runs under the lock.
std::vector<json> Handle::expire_questions(const json* request_id) {
  std::vector<Questions> removed;
  {
    std::lock_guard lock(questions_mutex_);
    std::vector<Questions> kept;
    for (Questions& request : questions_) {
      const bool matches = request_id == nullptr || request.request_id == *request_id;
      (matches ? removed : kept).push_back(std::move(request));
    }
    questions_ = std::move(kept);
  }
  std::vector<json> lines;
  for (const Questions& request : removed) {
    for (const auto& [shown, codex_id] : request.ids) {
      // Questions already answered are left out: a request with two questions, one of them
      // answered, gives one expired line.
      if (!request.answers.contains(codex_id)) lines.push_back({{"type", "question.expired"}, {"id", shown}});
    }
  }
  return lines;
}

void Handle::expire_approvals() {
  // Set before the queue is scanned. A request submitted too late for the scan is then caught by
  // the second ended() check in ask_approval, so no decider is left waiting.
  ended_.store(true);
  if (!approvals_) return;
  for (const approvals::ApprovalRequest& request : approvals_->pending()) {
    if (request.run_id == run_id_) (void)approvals_->decide(request.id, approvals::Resolution::denied(kTurnEnded));
  }
}

Result<void> Handle::start_decider(std::function<void()> body) {
  return deciders_.start("codex-approval", std::move(body));
}

// Blocks until a decision is made, so it belongs on a decider thread. An ended turn or a missing
// queue declines without asking.
json ask_approval(const Handle& handle, const std::string& method, const json& input) {
  const json decline = {{"decision", "decline"}};
  const auto& queue = handle.approvals();
  if (handle.ended() || !queue) return decline;
  const std::string tool = approval_tool(method);
  // A choice remembered for this tool accepts at once and nothing is queued. Without a key there
  // is nothing to look up and the user is asked.
  if (auto key = approvals::remember_key(handle.chat_id(), handle.run_id()); key && queue->remembered(*key, tool)) {
    return {{"decision", "accept"}};
  }
  approvals::ApprovalRequest request;
  request.source = "codex";
  request.tool_name = tool;
  request.chat_id = handle.chat_id();
  request.run_id = handle.run_id();
  request.input = redacted(input);
  const std::string id = queue->submit(std::move(request)).id;
  // The turn may have ended while this request was being submitted.
  if (handle.ended()) (void)queue->decide(id, approvals::Resolution::denied(kTurnEnded));
  // Whatever the reason, a decision that is not "allowed" reaches Codex as a decline.
  return queue->wait(id).allowed() ? json{{"decision", "accept"}} : decline;
}

Handles& handles() {
  static Handles* table = new Handles();  // lives until the process ends
  return *table;
}

// Returns a shared pointer, so the handle stays alive for the caller even if the run leaves the
// table meanwhile, and the table is locked only for the lookup.
std::shared_ptr<Handle> find_handle(const std::string& run_id) {
  std::lock_guard lock(handles().mutex);
  auto found = handles().by_run.find(run_id);
  return found == handles().by_run.end() ? nullptr : found->second;
}

// True means only that the interrupt was written, not that the turn has stopped. False means none
// went out, and the caller has to stop the run another way.
bool cancel(const std::string& run_id) {
  std::shared_ptr<Handle> handle = find_handle(run_id);
  if (!handle) return false;
  // Comes before the turn is looked up, so waiting approvals are denied even when there is no turn
  // to interrupt yet.
  handle->expire_approvals();
  auto turn = handle->turn();
  if (!turn) return false;
  return handle->send_now(interrupt_request(turn->first, turn->second));
}

// None means that no Codex run has this id, so the caller can tell that apart from a run that
// refused the answer.
std::optional<Outcome<void>> answer(const std::string& run_id, const std::string& shown_id,
                                    const std::string& text) {
  std::shared_ptr<Handle> handle = find_handle(run_id);
  if (!handle) return std::nullopt;
  return handle->answer(shown_id, text);
}

}  // namespace corvandel::chat::codex_run
