// Codex chats: a turn runs Codex's app server ("app-server --listen
// stdio://") and speaks its JSON-RPC protocol; the window gets event lines
// ("thread.started", "item.started", "item.completed", "turn.completed",
// "turn.failed", "question", "question.expired"), Codex's questions are
// answered through chat_answer and its tool approvals go through the
// approvals queue.
#pragma once

#include "src/shell/app.h"

namespace corvandel::chat {

// Installs the Codex driver into the chat seams (run, cancel, answer),
// keeping the other seams as they are.
void install_codex_run(shell::App& app);

}  // namespace corvandel::chat
