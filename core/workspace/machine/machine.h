// The local machine session: the one process-wide record of the local
// runner that the machine endpoint shows the front end (down, up or
// sleeping; the project and agent it last worked for; the open agent
// turns; the checkpoints taken) and the one listener that hears every
// MachineEvent it produces.
//
// The live session sits in the process-wide slot LIVE and is reached only
// through the free functions below, each of which holds LIVE's lock for
// its whole run, including the hours store's recording and the listener.
// Lock order: LIVE, then the hours store's lock (machine/usage.h). The
// listener must not call back into this module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/workspace/machine/events.h"

namespace corvandel::machine {

using Listener = std::function<void(const MachineEvent&)>;

// One open agent turn.
struct OpenWork {
  std::string thread_id;
  std::string agent;
  std::string project_root;
};

// One tool use found in a line of agent output.
struct ObservedTool {
  std::string detail;
  ToolAction action = ToolAction::Command;
  bool operator==(const ObservedTool&) const = default;
};

inline constexpr std::size_t kToolOutputLimit = 20000;

// One piece of tool output found in a line of agent output.
struct ObservedOutput {
  std::string tool_id;
  std::string text;  // at most kToolOutputLimit bytes
  bool snapshot = false;
  bool done = false;
  bool operator==(const ObservedOutput&) const = default;
};

// What start, stop, sleep, wake and restore answer.
struct SessionSummary {
  std::string runner_id;
  MachineKind machine_kind = MachineKind::Local;
  SessionState state = SessionState::Down;
  bool operator==(const SessionSummary&) const = default;
};

// Every failed operation leaves the session as it was and emits nothing.
class LocalMachine {
 public:
  // A new session: fresh runner id, down, nothing open, no listener.
  LocalMachine();

  Result<SessionSummary> start();
  Result<SessionSummary> stop();
  Result<SessionSummary> sleep();
  Result<SessionSummary> wake();
  Result<std::string> checkpoint();
  Result<SessionSummary> restore(const std::string& checkpoint_id);
  Result<void> begin_turn_in(const std::string& thread_id, const std::string& agent, const std::string& project_root);
  Result<void> end_turn(const std::string& thread_id, const std::string& agent, bool ok);
  void observe_line(const std::string& thread_id, std::string_view line);
  void note_handoff(const std::string& thread_id, const std::string& from, const std::string& to);
  void note_limit_switch(const std::string& thread_id, const std::string& from, const std::string& to);
  void note_pty(const std::string& session_id, PtySource source);
  void note_approval_requested(ApprovalRequested request);
  void note_approval_resolved(const std::string& id, bool allowed, bool remembered);
  void note_gate(events::GateReport report);
  void listen(Listener listener);

  // Records the event in the hours store, then hands it to the listener.
  void emit(const MachineEvent& event);
  void emit_meter(Activity activity);

  SessionSummary summary() const;
  SessionState state() const { return state_; }
  const std::string& runner_id() const { return runner_id_; }
  const std::string& project_root() const { return project_root_; }
  const std::string& agent() const { return agent_; }
  const std::vector<OpenWork>& open_work() const { return open_work_; }

 private:
  bool has_work(const std::string& thread_id) const;
  Activity current_activity() const;

  std::string runner_id_;
  std::string project_root_;
  std::string agent_;
  std::vector<OpenWork> open_work_;
  std::vector<std::pair<std::string, SessionState>> checkpoints_;
  Listener listener_;
  MachineKind machine_kind_ = MachineKind::Local;
  SessionState state_ = SessionState::Down;
};

// The free functions over LIVE. Those with a result fail with "Start the
// machine first" while there is no session (except ensure and start,
// which create one); the fire-and-forget ones then do nothing.
[[nodiscard]] Result<void> ensure();
[[nodiscard]] Result<SessionSummary> start();
[[nodiscard]] Result<SessionSummary> stop();
[[nodiscard]] Result<SessionSummary> sleep();
[[nodiscard]] Result<SessionSummary> wake();
[[nodiscard]] Result<std::string> checkpoint();
[[nodiscard]] Result<SessionSummary> restore(const std::string& checkpoint_id);
// Runs the operation on the live session under LIVE's lock.
[[nodiscard]] Result<void> with_live(const std::function<Result<void>(LocalMachine&)>& operation);
[[nodiscard]] Result<void> end_turn(const std::string& thread_id, const std::string& agent, bool ok);
void observe_stdout(const std::string& thread_id, std::string_view line);
[[nodiscard]] Result<void> note_handoff(const std::string& thread_id, const std::string& from, const std::string& to);
[[nodiscard]] Result<void> note_limit_switch(const std::string& thread_id, const std::string& from,
                                             const std::string& to);
[[nodiscard]] Result<void> note_pty(const std::string& session_id, PtySource source);
void note_approval_requested(const std::string& id, std::optional<std::string> chat_id,
                             std::optional<std::string> run_id, const std::string& source, const std::string& tool_name,
                             const std::string& input_summary);
void note_approval_resolved(const std::string& id, bool allowed, bool remembered);
void note_gate(events::GateReport report);
// Replaces the listener; the previous one is released.
[[nodiscard]] Result<void> listen(Listener listener);

// Fills the control plane's hooks (approvals and the quality gate) with
// the notes above. Called once at start-up.
void connect_control_plane();

// Reading agent output. Objects are visited depth first, each before its
// members, members in ascending byte order of their keys.
void walk(const nlohmann::json& value, std::vector<ObservedTool>& found);
void walk_output(const nlohmann::json& value, std::vector<ObservedOutput>& found);
// None when the id is not a non-empty string or the text, cut to
// kToolOutputLimit bytes on a character boundary, is empty.
std::optional<ObservedOutput> output_of(const nlohmann::json* id, std::string text, bool snapshot, bool done);
// Drops a trailing "<shellId:…>" marker that some agents append to tool
// output.
std::string strip_shell_trailer(std::string_view text);
// A one-line summary of a tool call's input, at most 160 characters.
std::string summarize_tool_input(const nlohmann::json& input);

// Unix milliseconds now; 0 before 1970.
std::int64_t now_ms();

}  // namespace corvandel::machine
