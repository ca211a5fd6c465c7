/*
 * Runs one agent turn over a line of protocol messages and lets other threads cancel it. run_acp
 * starts the process, puts a CancelHandle in a table shared by run id, and hands the pipes to
 * protocol_loop. The loop alternates between carrying out the driver's outputs and reading frames
 * until the driver has more to do; a permission request blocks it until the approvals queue
 * decides. A cancel finds the handle by run id, denies what is waiting and writes to the same
 * input under the same lock. At the end the run is finished first, then the stderr thread is
 * joined, and the exit event goes last.
 */
#include "src/chat/acp_run.h"

#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/redact/redact.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/connections/mcp_registry/mcp_registry.h"
#include "core/control/approvals/approvals.h"
#include "core/conversations/acp/driver.h"
#include "core/conversations/acp/framing.h"
#include "core/conversations/acp/messages.h"
#include "core/conversations/acp/permission.h"
#include "src/chat/mcp_secrets.h"
#include "src/chat/run_watch.h"
#include "src/chat/runs.h"
#include "src/control/control.h"

namespace corvandel::chat {

namespace approvals = control::approvals;
using nlohmann::json;
using Failure = tl::unexpected<std::string>;

namespace {
// The reason given both to approvals waiting when the run ends and to one submitted just as it
// ends.
constexpr const char* kTurnEnded = "The agent turn ended";
}  // namespace

namespace acp_run {

namespace {

// How long a cancel waits for the loop's writes before it stops the agent
// instead.
constexpr std::chrono::seconds kGiveUpAfter{1};

// The mutex guards the map only. Handles are shared, so a cancel can go on using one after the
// lock is released, even if the run is unregistered meanwhile.
struct Handles {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CancelHandle>, std::less<>> by_run;
};

// With no destructor at exit, a thread that still cancels or unregisters a run never meets a
// destroyed map.
Handles& handles() {
  static Handles* table = new Handles();  // lives until the process ends
  return *table;
}

}  // namespace

// Takes ownership of the agent's input, which stays open as long as someone holds the handle. The
// queue may be null and the run id absent; expire_approvals then only sets its flag.
CancelHandle::CancelHandle(std::optional<std::string> run_id, util::UniqueFd agent_stdin,
                           std::shared_ptr<approvals::Queue> queue)
    : run_id_(std::move(run_id)), stdin_(std::move(agent_stdin)), queue_(std::move(queue)) {}

// Waits for the lock without a limit and holds it through the whole write, which suits the
// protocol loop; cancel uses send_now instead.
bool CancelHandle::send(const json& value) {
  std::lock_guard lock(stdin_mutex_);
  return static_cast<bool>(acp::write_message(stdin_.get(), value));
}

bool CancelHandle::send_now(const json& value) {
  // This constructor tries the lock for at most a second and may come back without it, hence the
  // owns_lock test below.
  std::unique_lock lock(stdin_mutex_, kGiveUpAfter);
  // A message this short fits whenever the pipe has room at all.
  if (!lock.owns_lock() || !util::writable_now(stdin_.get())) return false;
  // The lock is still held since the room was checked, so no other send can have filled the pipe
  // in between.
  return static_cast<bool>(acp::write_message(stdin_.get(), value));
}

CancelHandle::Asking::Asking(CancelHandle& handle) : handle_(handle) {
  std::lock_guard lock(handle_.asking_mutex_);
  ++handle_.asking_;
}

// Runs on every way out of answer_permission, including a failed write, so a cancel is not left
// waiting for an answer that will not come.
CancelHandle::Asking::~Asking() {
  {
    // The count changes under the lock that the waiter tests it with; otherwise the wake-up could
    // fall between its test and its sleep and be lost.
    std::lock_guard lock(handle_.asking_mutex_);
    --handle_.asking_;
  }
  handle_.answered_.notify_all();
}

void CancelHandle::wait_for_answers() {
  std::unique_lock lock(asking_mutex_);
  // Returns at once when nothing is being asked. Whether the second ran out is not looked at: the
  // cancel goes on either way.
  answered_.wait_for(lock, kGiveUpAfter, [&] { return asking_ == 0; });
}

void CancelHandle::expire_approvals() {
  // The flag must be set before the queue is read. A request queued before pending() is denied by
  // the loop below; one queued later finds the flag set, and allowed() denies it itself. In the
  // other order a request could slip between the two and wait on.
  expired_.store(true);
  if (!queue_ || !run_id_) return;
  for (const approvals::ApprovalRequest& request : queue_->pending()) {
    // The queue can hold requests of other runs, which must stay undecided.
    if (request.run_id == run_id_) (void)queue_->decide(request.id, approvals::Resolution::denied(kTurnEnded));
  }
}

void CancelHandle::set_session(std::string session_id) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session_id);
}

// Returns a copy, so the caller can use the id after the lock is gone while the loop may be
// setting a new one.
std::optional<std::string> CancelHandle::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void register_handle(const std::string& run_id, std::shared_ptr<CancelHandle> handle) {
  // Declared before the lock so that it is destroyed after it: dropping an old handle may close
  // its pipe, which then happens outside the table's mutex.
  std::shared_ptr<CancelHandle> replaced;
  std::lock_guard lock(handles().mutex);
  replaced = std::exchange(handles().by_run[run_id], std::move(handle));
}

// Does nothing for a run that is already gone, so a second finish of the same run is harmless
// here. The handle is moved out under the lock and its approvals expire after the release, so the
// table is not held during calls into the queue.
void unregister(const std::string& run_id) {
  std::shared_ptr<CancelHandle> handle;
  {
    std::lock_guard lock(handles().mutex);
    auto found = handles().by_run.find(run_id);
    if (found == handles().by_run.end()) return;
    handle = std::move(found->second);
    handles().by_run.erase(found);
  }
  handle->expire_approvals();
}

bool cancel(const std::string& run_id) {
  std::shared_ptr<CancelHandle> handle;
  {
    std::lock_guard lock(handles().mutex);
    auto found = handles().by_run.find(run_id);
    if (found == handles().by_run.end()) return false;
    // A copy, not a move: the run stays registered, since the loop still has to read how the agent
    // ends the turn.
    handle = found->second;
  }
  // The order matters: the denial wakes the loop, the wait lets it write that answer, and only
  // then does the cancel message go out. The approvals stay expired even when this returns false.
  handle->expire_approvals();
  handle->wait_for_answers();
  // Read after the wait, so a session named in the meantime still counts.
  std::optional<std::string> session = handle->session();
  if (!session) return false;
  return handle->send_now(acp::cancel_message(*session));
}

// Copilot keeps a chat in its own session: a session it cannot reopen is
// an error to show, not a fresh start with a recap.
bool exact_session(std::string_view agent) { return agent == "copilot"; }

}  // namespace acp_run

// Unregistering comes first: it denies a waiting approval and makes later cancels return false
// before the process is stopped.
int finish_acp_run(const std::string& run_id, bool completed) {
  acp_run::unregister(run_id);
  stop_and_finish_run(run_id);
  return completed ? 0 : 1;
}

namespace {

// What the protocol loop works with besides the driver and the reader.
struct Turn {
  std::string run_id;
  std::string agent;
  std::optional<std::string> chat_id;
  shell::Channel events;
  // Shared with the stderr thread. The verdict is taken at the end only if this is the last
  // reference.
  std::shared_ptr<SharedWatch> watch;
  std::shared_ptr<acp_run::CancelHandle> handle;
  // May be empty; copied from the seams when the run starts, so a later change of the seams does
  // not touch this run.
  std::function<void(const std::string&, std::string_view)> observe_stdout;

  // One chat line: compact, members in alphabetical order.
  void emit(const json& object) const {
    // Serialized once, so the limit watch, the observer and the window get the same text.
    const std::string text = util::to_compact(object);
    watch->observe(text);
    if (observe_stdout) observe_stdout(run_id, text);
    events.send_json(events::line(text));
  }
  void emit_error(const std::string& message) const { emit(json{{"acp", "error"}, {"message", message}}); }
};

// The kind wins over the title, and the result is also the name a remembered decision is looked up
// by. A call with kind "edit" and title "Edit a.txt" is named "edit", so one remembered decision
// covers other edits under the same key.
std::string tool_name(const json& tool_call) {
  if (auto kind = util::text_member(tool_call, "kind")) return *kind;
  if (auto title = util::text_member(tool_call, "title")) return *title;
  return "tool";
}

// The tool call as the approval shows it, secrets masked; null when masking
// left no JSON.
json redacted_input(const json& tool_call) {
  // Masking works on text, so its result has to be parsed again. If that fails, the approval shows
  // null rather than the unmasked call.
  auto parsed = util::parse_strict(redact::redact(util::to_compact(tool_call)));
  return parsed ? std::move(*parsed) : json(nullptr);
}

// Whether the user allows the tool call: without a queue, or once the turn
// has ended, it is denied without asking.
bool allowed(const Turn& turn, const json& params) {
  const std::shared_ptr<approvals::Queue>& queue = turn.handle->queue();
  if (!queue || turn.handle->expired()) return false;
  const json tool_call = util::member_or_null(params, "toolCall");
  const std::string tool = tool_name(tool_call);
  // An empty chat id counts as none, both in the key for remembered decisions and in the request.
  const std::optional<std::string> chat_id =
      turn.chat_id && !turn.chat_id->empty() ? turn.chat_id : std::optional<std::string>();
  // A remembered decision answers without putting a request in the queue.
  if (auto key = approvals::remember_key(chat_id, turn.run_id); key && queue->remembered(*key, tool)) return true;

  approvals::ApprovalRequest request;
  request.source = turn.agent;
  request.chat_id = chat_id;
  request.run_id = turn.run_id;
  request.tool_name = tool;
  request.input = redacted_input(tool_call);
  const std::string id = queue->submit(std::move(request)).id;
  // The run may have ended between the check above and the submit.
  if (turn.handle->expired()) (void)queue->decide(id, approvals::Resolution::denied(kTurnEnded));
  // Blocks the protocol loop, which reads nothing from the agent meanwhile. A decision by the user
  // ends the wait, and so does expire_approvals through its denial.
  return queue->wait(id).allowed();
}

// Reports a failed write as an error line; the callers then end the turn as not completed.
bool send(const Turn& turn, const json& message) {
  if (turn.handle->send(message)) return true;
  turn.emit_error("The agent closed its input");
  return false;
}

// Asks for the decision and writes the driver's answer; false when it could
// not be written.
bool answer_permission(const Turn& turn, const acp::Driver& driver, const json& id, const json& params) {
  turn.emit(json{{"acp", "note"}, {"text", "Waiting for your approval"}});
  // Options that are missing or not an array become an empty list, so the decision is still turned
  // into an answer.
  const json* options = util::member(params, "options");
  const json offered = options != nullptr && options->is_array() ? *options : json::array();
  // Must exist before allowed() can wait and live until the answers are written, since cancel
  // waits on this count.
  acp_run::CancelHandle::Asking asking(*turn.handle);
  const std::optional<std::string> option = acp::option_for_decision(allowed(turn, params), offered);
  for (const acp::Output& answer : driver.answer_permission(id, option)) {
    if (const auto* frame = std::get_if<acp::Output::Send>(&answer.action); frame && !send(turn, frame->message)) {
      return false;
    }
  }
  return true;
}

void show(const Turn& turn, const json& event) {
  // The id is stored before the event is emitted, so once the window learns of the session a
  // cancel can already name it.
  if (util::text_member(event, "acp") == "session") {
    if (auto session = util::text_member(event, "sessionId")) turn.handle->set_session(std::move(*session));
  }
  turn.emit(event);
}

// Carries the driver's outputs out and reads the agent until the turn is
// over; whether it completed (the agent answered the prompt).
bool protocol_loop(const Turn& turn, acp::Driver& driver, acp::Reader& reader, std::vector<acp::Output> pending) {
  while (true) {
    for (acp::Output& output : pending) {
      if (auto* frame = std::get_if<acp::Output::Send>(&output.action)) {
        if (!send(turn, frame->message)) return false;
      } else if (auto* event = std::get_if<acp::Output::Event>(&output.action)) {
        show(turn, event->event);
      } else if (auto* permission = std::get_if<acp::Output::Permission>(&output.action)) {
        if (!answer_permission(turn, driver, permission->id, permission->params)) return false;
      } else {
        // The remaining kind of output ends the turn. Outputs after it are not carried out, and
        // the driver says whether the prompt was answered.
        return driver.prompt_done();
      }
    }
    // Without this the reading loop would be skipped and the same outputs carried out again.
    pending.clear();
    while (pending.empty()) {
      Result<acp::Frame> frame = acp::read_frame(reader);
      if (!frame) {
        turn.emit_error(frame.error().message());
        return false;
      }
      switch (frame->kind) {
        case acp::Frame::Kind::Message: pending = driver.handle(frame->message); break;
        // Output that is not a protocol message is shown like a stderr line and does not end the
        // turn.
        case acp::Frame::Kind::TextLine: turn.events.send_json(events::stderr_line(frame->text)); break;
        case acp::Frame::Kind::Cut: turn.events.send_json(events::notice(util::kCutLineNotice)); break;
        // The end of output before the driver closed the turn counts as a failure, whatever the
        // agent's exit status.
        case acp::Frame::Kind::End: turn.emit_error("The agent exited before finishing the turn"); return false;
      }
      // A message the driver has nothing to do about: read on.
    }
  }
}

// Sends both the session to resume and the recap; exact_session tells the driver whether it may
// fall back from the first to the second. A turn without a mode runs as "auto".
acp::TurnRequest turn_request(const ChatTurn& turn, const std::filesystem::path& cwd) {
  acp::TurnRequest request;
  request.cwd = util::path_text(cwd);
  request.mode = turn.mode.value_or("auto");
  request.prompt = turn.prompt;
  request.mcp_servers = session_mcp_servers();
  request.resume = turn.resume;
  request.recap = turn.recap;
  request.exact_session = acp_run::exact_session(turn.agent);
  return request;
}

// Null when the app has no control state; allowed() then denies every permission request.
std::shared_ptr<approvals::Queue> approvals_queue(shell::App& app) {
  auto control = app.state<control::ControlState>();
  return control ? control->context.queue : nullptr;
}

}  // namespace

Outcome<void> run_acp(shell::App& app, const shell::WindowPtr& window, const ChatTurn& turn,
                      const std::filesystem::path& cwd, util::Command command, shell::Channel events) {
  auto started = start_run(turn.run_id, window->label(), {turn.agent, std::string(mcp_registry::kAcpTarget)},
                           std::move(command), StdinSetting::Piped);
  if (!started) {
    // Only a failed start gets the agent's name in front; other errors already carry their whole
    // sentence.
    if (started.error().kind == ChatRunError::Kind::StartFailure) {
      return Failure("Could not start " + turn.agent + ": " + started.error().text);
    }
    return Failure(started.error().text);
  }
  // The process is already running here, so it must be stopped before the error is returned.
  if (!started->stdin_pipe) {
    (void)finish_acp_run(turn.run_id, false);
    return Failure(turn.agent + " did not accept input");
  }
  // Sent before the stderr thread exists, so no stderr line can come ahead of it.
  events.send_json(events::started(started->pid, turn.model));
  auto watch = std::make_shared<SharedWatch>(turn.agent);
  auto stderr_reader =
      std::make_shared<std::thread>(start_stderr_reader(watch, events, std::move(started->stderr_pipe)));

  auto handle =
      std::make_shared<acp_run::CancelHandle>(turn.run_id, std::move(started->stdin_pipe), approvals_queue(app));
  // Registered before the loop starts, so a cancel can find the run from its first message on.
  acp_run::register_handle(turn.run_id, handle);
  auto loop_turn = std::make_shared<Turn>(
      Turn{turn.run_id, turn.agent, turn.chat_id, events, std::move(watch), handle, seams().observe_stdout});
  // Leaves the table and the turn as the lasting owners, so this function does not keep the
  // agent's input open by itself.
  handle.reset();

  try {
    app.runtime().run_blocking([loop_turn, request = turn_request(turn, cwd),
                                out = std::move(started->stdout_pipe), stderr_reader]() mutable {
      bool completed = false;
      {
        // The reader and the driver live only inside this block and are gone before the run is
        // finished.
        acp::Reader reader(std::move(out), acp::kMaxMessage);
        auto [driver, first] = acp::Driver::start(std::move(request));
        completed = protocol_loop(*loop_turn, driver, reader, std::move(first));
      }
      const std::string& run_id = loop_turn->run_id;
      // Must come before the join: stopping the agent closes its stderr, which lets the reader
      // thread end. Joined first, an agent that keeps running would hold the turn open.
      const int code = finish_acp_run(run_id, completed);
      stderr_reader->join();
      const bool was_cancelled = take_cancelled(run_id);
      std::optional<limits::LimitEvent> limit;
      // Taking the verdict uses up the watch, so it is done only when the stderr thread has let go
      // of its share; otherwise the exit event carries no limit.
      if (loop_turn->watch.use_count() == 1) limit = std::move(loop_turn->watch->watch).verdict(code, was_cancelled);
      loop_turn->events.send_json(events::exit(code, was_cancelled, limit));
    });
  } catch (const std::exception& failure) {
    // The loop never ran to its end: the run must not outlive the turn.
    (void)finish_acp_run(turn.run_id, false);
    // The loop's task may have joined the thread before it threw, and joining twice would throw
    // again.
    if (stderr_reader->joinable()) stderr_reader->join();
    (void)take_cancelled(turn.run_id);
    return Failure(failure.what());
  }
  return {};
}

void install_acp_runs(shell::App& app) {
  Seams installed = seams();
  installed.acp_entry = [](std::string_view agent_id) { return acp_catalog::entry(agent_id); };
  // Holds the app by reference, so the app must outlive the installed seams.
  installed.run_acp = [&app](const shell::WindowPtr& window, const ChatTurn& turn, const std::filesystem::path& cwd,
                             util::Command command, shell::Channel events) {
    return run_acp(app, window, turn, cwd, std::move(command), std::move(events));
  };
  installed.cancel_acp = [](const std::string& run_id) { return acp_run::cancel(run_id); };
  set_seams(std::move(installed));
}

}  // namespace corvandel::chat
