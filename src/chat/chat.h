// Desktop chat's run flow: a turn from the window runs one agent and
// streams its output as chat events over the call's channel; runs are
// cancelled by the user, when their window is destroyed and at exit.
//   chat_run    (turn, onEvent: channel)        → null once the run ended
//   chat_cancel (runId)                         → null
//   chat_answer (runId, requestId, answer)      → null
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/chat/seams.h"
#include "src/chat/turn.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"

namespace corvandel::chat {

// The turn's own model when it is not blank; else, for claude, codex,
// opencode and copilot, the model the folder's routing gives the default
// tier; else none.
Outcome<std::optional<std::string>> turn_model(const std::optional<std::string>& model, const std::string& agent_id,
                                               const std::filesystem::path& cwd);

// Checks, launches and runs the turn to its end (the "exit" event).
Outcome<void> chat_run(shell::App& app, const shell::WindowPtr& window, ChatTurn turn, shell::Channel events);

Outcome<void> chat_cancel(const std::string& run_id);
// Stops the run's agent group at once (SIGTERM, SIGKILL after 1.5 s).
Outcome<void> terminate_run(const std::string& run_id);
Outcome<void> chat_answer(const std::string& run_id, const std::string& question_id, const std::string& answer);

// The window-destroyed hook: stops the runs the window started.
void cancel_window_runs(const std::string& window_label);
// The exit hook: stops every run, SIGKILL after 1.5 s, and starts no more.
void shutdown_all();

void register_chat_commands(shell::CommandTable& table);

}  // namespace corvandel::chat
