// The machine endpoint's one event type: what the local machine session and
// the endpoint tell the front end, sent to the endpoint's single listener
// and from there to the window that subscribed last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/control/gate/gate.h"

namespace corvandel::machine {

enum class MachineKind { Local, Remote, Cloud };
enum class SessionState { Down, Up, Sleeping };
enum class Activity { Active, Idle };
enum class PtySource { Human, Agent };
enum class ToolAction { FileEdit, Command };
enum class ApprovalDecision { Allow, Deny };

// "local", "remote", "cloud"; "down", "up", "sleeping"; and so on: the
// strings the events carry.
std::string_view name(MachineKind kind);
std::string_view name(SessionState state);
std::string_view name(Activity activity);
std::string_view name(PtySource source);
std::string_view name(ToolAction action);
std::string_view name(ApprovalDecision decision);

// "human" or "agent", exact case; anything else is refused as an unknown
// variant.
[[nodiscard]] Result<PtySource> read_pty_source(const nlohmann::json& value);

namespace events {
// The quality gate's own result status and report: the session takes the
// report over and sends it unchanged as a "gate" event.
using GateStatus = gate::GateStatus;
using GateReport = gate::GateReport;
}  // namespace events

struct SessionEvent {
  std::string runner_id;
  MachineKind machine_kind = MachineKind::Local;
  SessionState state = SessionState::Down;
};
struct TurnStarted {
  std::string thread_id;
  std::string agent;
};
struct TurnFinished {
  std::string thread_id;
  std::string agent;
  bool ok = false;
};
struct ToolEvent {
  std::string thread_id;
  ToolAction action = ToolAction::Command;
  std::string detail;
  Activity activity = Activity::Active;
};
struct HandoffEvent {
  std::string thread_id;
  std::string from;
  std::string to;
};
struct LimitSwitchEvent {
  std::string thread_id;
  std::string from;
  std::string to;
};
struct PtyEvent {
  std::string session_id;
  PtySource source = PtySource::Human;
  Activity activity = Activity::Idle;
};
struct CheckpointEvent {
  std::string id;
};
// The endpoint's answer to a request. `result` holds one compact JSON value
// as text (util::to_compact); none and "null" are both written as null.
struct ReplyEvent {
  std::string id;
  bool ok = false;
  std::optional<std::string> result;
  std::optional<std::string> error;
};
// One event of a chat turn run through the endpoint, as compact JSON text.
struct ChatTurnEvent {
  std::string id;
  std::string event = "null";
};
struct ApprovalRequested {
  std::string id;
  std::optional<std::string> chat_id;
  std::optional<std::string> run_id;
  std::string source;
  std::string tool_name;
  std::string input_summary;
};
struct ApprovalResolved {
  std::string id;
  ApprovalDecision decision = ApprovalDecision::Deny;
  bool remember = false;
};
struct ToolOutput {
  std::string thread_id;
  std::string tool_id;
  std::string text;
  bool snapshot = false;
  bool done = false;
};
struct MeterEvent {
  std::string runner_id;
  std::string project_root;
  std::string agent;
  Activity activity = Activity::Idle;
  std::int64_t at_ms = 0;
  std::uint32_t open_agent_work = 0;
};
using GateEvent = events::GateReport;

// The variants in the order of their tags.
using MachineEvent = std::variant<SessionEvent, TurnStarted, TurnFinished, ToolEvent, HandoffEvent, LimitSwitchEvent,
                                  PtyEvent, CheckpointEvent, ReplyEvent, ChatTurnEvent, ApprovalRequested,
                                  ApprovalResolved, ToolOutput, MeterEvent, GateEvent>;

// "session", "turnStarted", … "gate".
std::string_view kind(const MachineEvent& event);

// One compact JSON object: "kind" first, then the variant's members in
// their order, absent optional members written as null.
std::string to_json_text(const MachineEvent& event);

}  // namespace corvandel::machine
