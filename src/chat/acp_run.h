// Chat runs of Agent Client Protocol agents: the agent started as a chat
// run, its protocol carried by the shared ACP driver, its lines streamed as
// chat events, its permission requests put to the approvals queue, and a
// handle per run through which a cancel reaches the agent's session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "src/chat/seams.h"
#include "src/chat/turn.h"
#include "src/shell/app.h"
#include "src/shell/ipc.h"
#include "src/shell/window.h"

namespace corvandel::control::approvals {
class Queue;
}

namespace corvandel::chat {

namespace acp_run {

// What a running ACP turn shares with the cancels: the agent's input, its
// session once known, and the approvals it may be waiting on.
class CancelHandle {
 public:
  CancelHandle(std::optional<std::string> run_id, util::UniqueFd agent_stdin,
               std::shared_ptr<control::approvals::Queue> queue);

  // Writes one message to the agent under the input lock, so that frames
  // never interleave; false when it could not be written.
  bool send(const nlohmann::json& value);
  // As send, but gives up rather than hang: when another frame stays in
  // writing for a second, or the agent's input has no room. A cancel, which
  // may come while the run registry is held, never hangs on an agent that
  // stopped reading; its caller stops the agent's group instead.
  bool send_now(const nlohmann::json& value);

  // The loop holds this from asking for an approval until the answer is
  // written, so that a cancel reaches the agent after the denial it caused.
  class Asking {
   public:
    explicit Asking(CancelHandle& handle);
    ~Asking();
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

   private:
    CancelHandle& handle_;
  };
  // Waits (a second at most) until no approval's answer is still to be
  // written.
  void wait_for_answers();

  // No approval of this run is asked from now on, and those waiting are
  // denied with "The agent turn ended".
  void expire_approvals();
  bool expired() const { return expired_.load(); }

  void set_session(std::string session_id);
  std::optional<std::string> session() const;

  const std::optional<std::string>& run_id() const { return run_id_; }
  const std::shared_ptr<control::approvals::Queue>& queue() const { return queue_; }

 private:
  const std::optional<std::string> run_id_;
  std::timed_mutex stdin_mutex_;
  util::UniqueFd stdin_;
  mutable std::mutex session_mutex_;
  std::optional<std::string> session_;
  const std::shared_ptr<control::approvals::Queue> queue_;
  std::atomic<bool> expired_{false};
  std::mutex asking_mutex_;
  std::condition_variable answered_;
  int asking_ = 0;
};

// The running ACP turns by run id. Inserting replaces (and drops) a handle
// of the same id; taking one out expires its approvals.
void register_handle(const std::string& run_id, std::shared_ptr<CancelHandle> handle);
void unregister(const std::string& run_id);

// Expires the run's approvals and asks its agent to cancel the session's
// turn; true when "session/cancel" was written. False for a run that is not
// an ACP run, before the agent named its session, and when the message
// could not be written at once.
bool cancel(const std::string& run_id);

// Whether a turn of the agent that cannot reopen its earlier session fails
// instead of starting a new one with the recap: true for "copilot" only.
bool exact_session(std::string_view agent);

}  // namespace acp_run

// Ends a protocol-driven run: its handle goes, its agent's group is stopped
// and the agent reaped. The exit code to report: 0 when the turn completed,
// else 1; the agent's own status never counts.
int finish_acp_run(const std::string& run_id, bool completed);

// The whole ACP turn with the prepared agent command: started as a chat run
// of the window, "started" first and "exit" last. Fails without any event
// when the agent cannot start.
Outcome<void> run_acp(shell::App& app, const shell::WindowPtr& window, const ChatTurn& turn,
                      const std::filesystem::path& cwd, util::Command command, shell::Channel events);

// Installs the ACP catalogue, run_acp and the ACP cancel into the chat
// seams, keeping the seams others installed.
void install_acp_runs(shell::App& app);

}  // namespace corvandel::chat
