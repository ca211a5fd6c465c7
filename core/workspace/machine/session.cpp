/*
 * Runs the local session as a small state machine and reports what happens to it as events. The
 * free functions take the lock on one shared slot and forward to the LocalMachine in it; its
 * operations check the state, change it and then call emit, which records the event and passes it
 * to the listener. The list of open turns decides whether the machine counts as active and blocks
 * stopping and sleeping. A session must first be created by ensure or start; until then the other
 * calls fail or do nothing.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/workspace/machine/machine.h"
#include "core/workspace/machine/usage.h"

namespace corvandel::machine {
namespace {

// Used both when no session exists and when one exists but is down, so callers see the same
// message for either.
constexpr std::string_view kStartFirst = "Start the machine first";
constexpr std::string_view kAsleep = "The machine is asleep";
constexpr std::string_view kNotAsleep = "The machine is not asleep";

// Clamps instead of wrapping: 4294967296 would become 0 in a plain cast, but gives 4294967295
// here.
std::uint32_t saturating_count(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The process-wide session. Created on first use and never replaced; a
// start from down resets it instead.
struct Live {
  std::mutex mutex;
  // Empty means no session was ever created, which is different from a session that is down. Touch
  // it only with the mutex held.
  std::optional<LocalMachine> machine;
};

Live& live() {
  // A local static is initialised once even if two threads arrive here first.
  static Live slot;
  return slot;
}

// Runs `op` on the session under the lock; "Start the machine first"
// without one.
template <class Op>
auto on_session(Op&& op) -> decltype(op(std::declval<LocalMachine&>())) {
  // The lock lasts until the operation has returned. The mutex is not recursive, so an operation
  // must not call any of the free functions that take it.
  std::lock_guard lock(live().mutex);
  if (!live().machine) return fail(std::string(kStartFirst));
  return op(*live().machine);
}

// As on_session for the operations that answer nothing.
template <class Op>
void on_session_quietly(Op&& op) {
  std::lock_guard lock(live().mutex);
  // Without a session the note is dropped, not kept for a later one.
  if (live().machine) op(*live().machine);
}

}  // namespace

std::int64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

LocalMachine::LocalMachine() : runner_id_(util::new_uuid_v4()) {}

SessionSummary LocalMachine::summary() const { return SessionSummary{runner_id_, machine_kind_, state_}; }

// A thread has at most one open entry: begin_turn_in refuses a second and observe_line adds one
// only after this test fails.
bool LocalMachine::has_work(const std::string& thread_id) const {
  return std::any_of(open_work_.begin(), open_work_.end(),
                     [&](const OpenWork& work) { return work.thread_id == thread_id; });
}

Activity LocalMachine::current_activity() const { return open_work_.empty() ? Activity::Idle : Activity::Active; }

void LocalMachine::emit(const MachineEvent& event) {
  const auto* meter = std::get_if<MeterEvent>(&event);
  // A meter event is recorded under its own time so that the stored and the sent time agree; other
  // events are stamped here. Recording comes before the listener check, so hours are counted even
  // when nobody listens.
  usage::record(event, meter != nullptr ? meter->at_ms : now_ms());
  if (!listener_) return;
  // A listener only hands the event on; what it cannot deliver is dropped.
  try {
    listener_(event);
  } catch (...) {
  }
}

// Reads the project, the agent and the number of open turns at the moment of the call, so callers
// must update those fields first.
void LocalMachine::emit_meter(Activity activity) {
  emit(MeterEvent{runner_id_, project_root_, agent_, activity, now_ms(), saturating_count(open_work_.size())});
}

Result<SessionSummary> LocalMachine::start() {
  // Taken before the state is overwritten, because both the reset and the meter event depend on
  // where the start came from.
  SessionState previous = state_;
  // Only a start from down begins a new run with a new runner id. From sleeping it acts like wake
  // and keeps the id. The checkpoints and the listener survive in either case.
  if (previous == SessionState::Down) {
    runner_id_ = util::new_uuid_v4();
    open_work_.clear();
    project_root_.clear();
    agent_.clear();
  }
  state_ = SessionState::Up;
  emit(SessionEvent{runner_id_, machine_kind_, state_});
  // Starting a machine that is already up repeats the session event but sends no meter event, as
  // the activity has not changed.
  if (previous != SessionState::Up) emit_meter(current_activity());
  return summary();
}

Result<SessionSummary> LocalMachine::stop() {
  // An open turn must end first. Stopping a machine that is already down succeeds and only repeats
  // the session event.
  if (!open_work_.empty()) return fail("Stop the running turn before stopping the machine");
  SessionState previous = state_;
  state_ = SessionState::Down;
  emit(SessionEvent{runner_id_, machine_kind_, state_});
  if (previous != SessionState::Down) emit_meter(Activity::Idle);
  return summary();
}

Result<SessionSummary> LocalMachine::sleep() {
  if (state_ == SessionState::Down) return fail(std::string(kStartFirst));
  if (state_ == SessionState::Sleeping) return fail(std::string(kAsleep));
  // Stop and sleep both refuse while a turn is open, and turns are added only while up, so
  // open_work_ can be non-empty only in the up state.
  if (!open_work_.empty()) return fail("Wait for the turn to finish before sleeping");
  state_ = SessionState::Sleeping;
  emit(SessionEvent{runner_id_, machine_kind_, state_});
  emit_meter(Activity::Idle);
  return summary();
}

Result<SessionSummary> LocalMachine::wake() {
  if (state_ != SessionState::Sleeping) return fail(std::string(kNotAsleep));
  state_ = SessionState::Up;
  emit(SessionEvent{runner_id_, machine_kind_, state_});
  emit_meter(current_activity());
  return summary();
}

Result<std::string> LocalMachine::checkpoint() {
  if (state_ == SessionState::Down) return fail(std::string(kStartFirst));
  if (state_ == SessionState::Sleeping) return fail(std::string(kAsleep));
  std::string id = util::new_uuid_v4();
  // The checks above leave up as the only possible state here. The list is held in memory and
  // lasts as long as the session.
  checkpoints_.emplace_back(id, SessionState::Up);
  emit(CheckpointEvent{id});
  return id;
}

Result<SessionSummary> LocalMachine::restore(const std::string& checkpoint_id) {
  auto found = std::find_if(checkpoints_.begin(), checkpoints_.end(),
                            [&](const auto& checkpoint) { return checkpoint.first == checkpoint_id; });
  // An unknown id fails before the state is touched. A found entry stays in the list and can be
  // restored again.
  if (found == checkpoints_.end()) return fail("No checkpoint " + checkpoint_id);
  state_ = found->second;
  emit(CheckpointEvent{checkpoint_id});
  return summary();
}

Result<void> LocalMachine::begin_turn_in(const std::string& thread_id, const std::string& agent,
                                         const std::string& project_root) {
  if (state_ == SessionState::Down) return fail(std::string(kStartFirst));
  if (state_ == SessionState::Sleeping) return fail(std::string(kAsleep));
  // One turn per thread; different threads may have turns open at the same time.
  if (has_work(thread_id)) return fail("A turn is already running");
  // An empty root keeps the last known project, while the turn's own entry below stores the root
  // as given.
  if (!project_root.empty()) project_root_ = project_root;
  agent_ = agent;
  // Must be read before the push. Only the step from no turns to one sends the active meter event,
  // so two overlapping turns send it once.
  bool first = open_work_.empty();
  open_work_.push_back(OpenWork{thread_id, agent, project_root});
  emit(TurnStarted{thread_id, agent});
  if (first) emit_meter(Activity::Active);
  return {};
}

Result<void> LocalMachine::end_turn(const std::string& thread_id, const std::string& agent, bool ok) {
  bool had_work = !open_work_.empty();
  // Matches by thread alone; the agent is not compared. A thread without an open turn is no error,
  // and its TurnFinished is still sent.
  std::erase_if(open_work_, [&](const OpenWork& work) { return work.thread_id == thread_id; });
  if (!open_work_.empty()) {
    // The session falls back to the most recently opened turn that remains. If t1 runs agent a and
    // t2 runs agent b, ending t2 makes a the current agent again.
    const OpenWork& last = open_work_.back();
    agent_ = last.agent;
    if (!last.project_root.empty()) project_root_ = last.project_root;
  } else if (!agent.empty()) {
    agent_ = agent;
  }
  emit(TurnFinished{thread_id, agent, ok});
  // Only the end of the last open turn sends the idle meter event. Ending a turn that was never
  // open sends none, because had_work was false.
  if (had_work && open_work_.empty() && state_ == SessionState::Up) emit_meter(Activity::Idle);
  return {};
}

void LocalMachine::observe_line(const std::string& thread_id, std::string_view line) {
  if (state_ != SessionState::Up) return;
  auto value = util::parse_strict(line);
  // Agents also print lines that are not JSON; these are passed over without an error.
  if (!value) return;
  std::vector<ObservedTool> tools;
  walk(*value, tools);
  for (ObservedTool& tool : tools) {
    // A tool use shows that the thread is working, so a thread without an open turn gets one here,
    // under the session's current agent and project. The test is inside the loop, so only the
    // first tool opens it. No TurnStarted is sent, and end_turn closes the entry as usual.
    if (!has_work(thread_id)) {
      bool first = open_work_.empty();
      open_work_.push_back(OpenWork{thread_id, agent_, project_root_});
      if (first) emit_meter(Activity::Active);
    }
    emit(ToolEvent{thread_id, tool.action, std::move(tool.detail), Activity::Active});
  }
  // Outputs are collected after the tools, so a line holding both sends its tool events first,
  // wherever they stood. Output alone does not open a turn.
  std::vector<ObservedOutput> outputs;
  walk_output(*value, outputs);
  for (ObservedOutput& output : outputs) {
    emit(ToolOutput{thread_id, std::move(output.tool_id), std::move(output.text), output.snapshot, output.done});
  }
}

void LocalMachine::note_handoff(const std::string& thread_id, const std::string& from, const std::string& to) {
  emit(HandoffEvent{thread_id, from, to});
}

void LocalMachine::note_limit_switch(const std::string& thread_id, const std::string& from, const std::string& to) {
  emit(LimitSwitchEvent{thread_id, from, to});
}

void LocalMachine::note_pty(const std::string& session_id, PtySource source) {
  // The activity follows from who uses the terminal: an agent makes it active, a human leaves it
  // idle.
  emit(PtyEvent{session_id, source, source == PtySource::Agent ? Activity::Active : Activity::Idle});
}

void LocalMachine::note_approval_requested(ApprovalRequested request) { emit(std::move(request)); }

void LocalMachine::note_approval_resolved(const std::string& id, bool allowed, bool remembered) {
  // A refusal is never sent as remembered: allowed false with remembered true gives remember
  // false.
  emit(ApprovalResolved{id, allowed ? ApprovalDecision::Allow : ApprovalDecision::Deny, allowed && remembered});
}

void LocalMachine::note_gate(events::GateReport report) { emit(std::move(report)); }

// An empty function turns delivery off, since emit tests for it; recording goes on.
void LocalMachine::listen(Listener listener) { listener_ = std::move(listener); }

Result<void> ensure() {
  std::lock_guard lock(live().mutex);
  // An existing session is left as it is, so repeated calls are harmless. A new one is down until
  // start.
  if (!live().machine) live().machine.emplace();
  return {};
}

Result<SessionSummary> start() {
  std::lock_guard lock(live().mutex);
  // Creating and starting happen under one lock, so no other thread can act on the new session in
  // between.
  if (!live().machine) live().machine.emplace();
  return live().machine->start();
}

Result<SessionSummary> stop() {
  return on_session([](LocalMachine& machine) { return machine.stop(); });
}

Result<SessionSummary> sleep() {
  return on_session([](LocalMachine& machine) { return machine.sleep(); });
}

Result<SessionSummary> wake() {
  return on_session([](LocalMachine& machine) { return machine.wake(); });
}

Result<std::string> checkpoint() {
  return on_session([](LocalMachine& machine) { return machine.checkpoint(); });
}

Result<SessionSummary> restore(const std::string& checkpoint_id) {
  return on_session([&](LocalMachine& machine) { return machine.restore(checkpoint_id); });
}

Result<void> with_live(const std::function<Result<void>(LocalMachine&)>& operation) {
  // The operation must work through the reference it is given; calling a free function such as
  // end_turn from inside would lock the same mutex twice.
  return on_session([&](LocalMachine& machine) { return operation(machine); });
}

Result<void> end_turn(const std::string& thread_id, const std::string& agent, bool ok) {
  return on_session([&](LocalMachine& machine) { return machine.end_turn(thread_id, agent, ok); });
}

void observe_stdout(const std::string& thread_id, std::string_view line) {
  on_session_quietly([&](LocalMachine& machine) { machine.observe_line(thread_id, line); });
}

Result<void> note_handoff(const std::string& thread_id, const std::string& from, const std::string& to) {
  return on_session([&](LocalMachine& machine) -> Result<void> {
    machine.note_handoff(thread_id, from, to);
    return {};
  });
}

Result<void> note_limit_switch(const std::string& thread_id, const std::string& from, const std::string& to) {
  return on_session([&](LocalMachine& machine) -> Result<void> {
    machine.note_limit_switch(thread_id, from, to);
    return {};
  });
}

Result<void> note_pty(const std::string& session_id, PtySource source) {
  return on_session([&](LocalMachine& machine) -> Result<void> {
    machine.note_pty(session_id, source);
    return {};
  });
}

void note_approval_requested(const std::string& id, std::optional<std::string> chat_id,
                             std::optional<std::string> run_id, const std::string& source, const std::string& tool_name,
                             const std::string& input_summary) {
  on_session_quietly([&](LocalMachine& machine) {
    // Moving the captured ids is fine because the operation runs at most once.
    machine.note_approval_requested(
        ApprovalRequested{id, std::move(chat_id), std::move(run_id), source, tool_name, input_summary});
  });
}

void note_approval_resolved(const std::string& id, bool allowed, bool remembered) {
  on_session_quietly([&](LocalMachine& machine) { machine.note_approval_resolved(id, allowed, remembered); });
}

void note_gate(events::GateReport report) {
  on_session_quietly([&](LocalMachine& machine) { machine.note_gate(std::move(report)); });
}

Result<void> listen(Listener listener) {
  // Fails without a session, so ensure or start must come first. The listener then stays through
  // later stops and starts.
  return on_session([&](LocalMachine& machine) -> Result<void> {
    machine.listen(std::move(listener));
    return {};
  });
}

}  // namespace corvandel::machine
