// The desktop's answers to control calls (the call handler of the control
// server): chats from the window's chat store, what only the window knows
// through the bridge, and the approval and webhook methods (approve.h).
// Every other tool goes to the tools that need no window
// (mcp_server::fallback).
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/owned_thread.h"
#include "core/control/approvals/approvals.h"
#include "core/control/chats/chats.h"
#include "core/control/notify/notify.h"
#include "core/control/protocol/protocol.h"
#include "src/control/bridge.h"
#include "src/shell/app.h"

namespace corvandel::control {

// Permission webhooks, each delivered on a thread of its own so that the
// approval never waits for it; stop cancels those in progress and joins
// their threads.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() { stop(); }

  // A failed delivery is written to standard error ("corvandel notify: ").
  void push(notify::Event event);
  void stop();
  // Set by stop; deliveries pass it to curl's run.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  std::atomic<bool> stopping_{false};
  util::ThreadGroup threads_;
};

namespace handlers {

// What every call shares; built once by control::start.
struct Context {
  shell::App* app = nullptr;
  std::shared_ptr<approvals::Queue> queue;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Notifier> notifier;
};

// One call, on the caller's (the connection's) thread; `cancelled` stops
// when its caller hangs up or the desktop quits.
protocol::CallResult dispatch(const Context& context, protocol::Method method, const nlohmann::json& params,
                              const std::stop_token& cancelled);

// The summaries of the window's chats, newest first.
tl::expected<std::vector<chats::ChatSummary>, protocol::ControlError> list_summaries(const Context& context);
// The chat named by the "chat_id" parameter, only that one read.
tl::expected<nlohmann::json, protocol::ControlError> load_chat(const Context& context, const nlohmann::json& params);
// The chats whose runs the window has in progress; empty when it cannot
// tell.
std::vector<std::string> running_ids(const Context& context);

}  // namespace handlers
}  // namespace corvandel::control
