// What a window's terminal panel receives: the events of its tabs, each one
// compact JSON object {"event":…,"payload":…} on the window's channel, and
// the sink every sender delivers them through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agents/limits/limits.h"

namespace corvandel::terminals {

struct TerminalOutput {
  std::string session_id;
  // Raw bytes; base64 on the channel.
  std::string data;
};

struct TerminalExit {
  std::string session_id;
  std::optional<std::uint32_t> code;
  bool detached = false;
  // The binding token the sink marks closed before delivering; never
  // written to the window.
  std::optional<std::string> close_binding;
};

struct TaskHistoryError {
  std::string message;
};

struct AgentLimit {
  std::string session_id;
  limits::LimitEvent event;
};

using TerminalEvent = std::variant<TerminalOutput, TerminalExit, TaskHistoryError, AgentLimit>;

// The event as the window receives it, compact.
std::string terminal_event_json(const TerminalEvent& event);
// "output", "exit", "task-history-error" or "agent-limit".
std::string_view event_log_name(const TerminalEvent& event);

// Thread-safe: a tab's reader and exit waiter, close and the task-run
// launch all call it.
using EventSink = std::function<void(const TerminalEvent&)>;

// A sink that sends each event's JSON through `send` (false: not
// delivered) after `close_binding` has marked an exit's binding closed.
// The first failed delivery writes one app-log line; later ones none.
EventSink make_event_sink(std::function<bool(std::string json)> send,
                          std::function<void(const std::string& token)> close_binding);

// The 62 bytes a tab shows when its output did not end in time after its
// program exited.
std::string_view drain_notice();

}  // namespace corvandel::terminals
