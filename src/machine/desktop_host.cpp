/*
 * Carries out what the machine endpoint asks of the desktop by passing each request to the chat,
 * control, reveal or source-control code and turning string errors into Result failures. A chat
 * turn depends on the request table: its id must be bound before run_turn, which finds the window
 * by that id, and unbind drops the row afterwards. The table keeps window labels rather than
 * windows, so the window is looked up afresh for each turn.
 */
#include "src/machine/desktop_host.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "src/chat/chat.h"
#include "src/chat_worktrees/chat_worktrees.h"
#include "src/control/control.h"
#include "src/file_operations/file_operations.h"
#include "src/reveal/reveal.h"
#include "src/source_control/source_control.h"
#include "src/state/desktop_state.h"

namespace corvandel::desktop_machine {
namespace {

namespace fs = std::filesystem;

Result<void> done_or(const tl::expected<void, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace

// emplace leaves an existing row alone: with "r1" bound to "main", a second bind of "r1" from
// "side" answers false and the row still says "main".
bool DesktopHost::bind(const std::string& request_id, const shell::WindowPtr& window) {
  std::lock_guard guard(lock_);
  return windows_.emplace(request_id, window->label()).second;
}

void DesktopHost::unbind(const std::string& request_id) {
  std::lock_guard guard(lock_);
  windows_.erase(request_id);
}

shell::WindowPtr DesktopHost::window_of(const std::string& request_id) {
  std::string label;
  {
    // The label is copied out under the lock, so the app is asked for the window without lock_
    // held and no iterator outlives a concurrent unbind.
    std::lock_guard guard(lock_);
    const auto found = windows_.find(request_id);
    if (found == windows_.end()) return nullptr;
    label = found->second;
  }
  return app_.window(label);
}

Result<fs::path> DesktopHost::check_root(const std::string& project_root) {
  auto desktop = app_.state<state::DesktopState>();
  const fs::path workflow_dir = desktop ? desktop->workflow_dir : fs::path();
  auto root = file_operations::validated_workspace_root(workflow_dir, project_root,
                                                        chat_worktrees::workspace_root_allowed);
  if (!root) return fail(root.error());
  return std::move(*root);
}

Result<void> DesktopHost::run_turn(const std::string& request_id, const nlohmann::json& turn,
                                   machine::endpoint::EventSink sink) {
  auto chat_turn = chat::read_chat_turn(turn);
  if (!chat_turn) return fail("Not a chat turn: " + chat_turn.error().full_message());
  shell::WindowPtr window = window_of(request_id);
  if (!window) return fail("The window that sent this turn is gone");
  // Chat events are compact JSON objects written by the run flow itself.
  auto events = shell::Channel::to_sink([sink = std::move(sink)](std::string json) {
    // With exceptions off, text that is not JSON parses to a discarded value and is dropped
    // instead of throwing into the running turn.
    nlohmann::ordered_json event = nlohmann::ordered_json::parse(json, nullptr, false);
    if (!event.is_discarded()) (*sink)(event);
  });
  return done_or(chat::chat_run(app_, window, std::move(*chat_turn), std::move(events)));
}

Result<void> DesktopHost::cancel(const std::string& chat_id) { return done_or(chat::chat_cancel(chat_id)); }

Result<nlohmann::ordered_json> DesktopHost::approvals_list() {
  auto control = app_.state<control::ControlState>();
  if (!control) return nlohmann::ordered_json::array();
  return control::approvals::to_json(control->context.queue->pending());
}

Result<void> DesktopHost::approvals_decide(const std::string& approval_id, bool allow,
                                           std::optional<std::string> reason, bool remember) {
  auto control = app_.state<control::ControlState>();
  if (!control) return fail(control::approvals::ApprovalError{approval_id}.message());
  // The flag is inverted here: allow = true is passed on as false.
  return done_or(control::decide_approval(*control, approval_id, !allow, std::move(reason), remember));
}

Result<void> DesktopHost::reveal(const fs::path& path) { return done_or(reveal::reveal_in_finder(path.string())); }

Result<void> DesktopHost::open_url(const std::string& address) {
  return done_or(source_control::open_github_url(address));
}

}  // namespace corvandel::desktop_machine
