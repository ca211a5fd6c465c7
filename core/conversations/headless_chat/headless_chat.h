// Headless chat runs: Codex or Claude Code driven without the window inside
// one of the window's chats. A run starts the agent non-interactively in the
// chat's project, feeds it the prompt, and keeps the chat file (the user's
// prompt, the agent's replies, tool markers, its native session) current
// from the agent's JSON events, so the window shows the same chat and the
// next turn resumes the same session. Beside each chat file "<id>.run" tells
// how the last run ended and "<id>.lock", locked while a run lives, keeps
// other processes from starting a second one.
//
// The agents run with write access in edit mode in whatever repository the
// chat names: the tool backends that expose these calls decide who may.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/control/protocol/protocol.h"

namespace corvandel::headless_chat {

// Starts a turn: {"prompt", optional "chat_id" of an existing chat, or for
// a new chat "project" (absolute, inside a git repository), "mode" ("plan"
// or "edit", "plan" when absent), "agent" ("codex" or "claude"), "model"}.
// Answers {"chat_id", "status": "running"} once the agent has started.
control::protocol::CallResult send(const nlohmann::json& args);

// Ends the live run of {"chat_id"}: SIGTERM to its process group, SIGKILL
// when it has not ended 5 s later. Answers {"chat_id", "stopped": true}.
control::protocol::CallResult stop(const nlohmann::json& args);

// {"running": true, "status": "running"} while a run lives here or in
// another process; else {"exit_code", "running": false, "status"} from the
// last run ("idle", "failed" or "stopped"). Never fails.
nlohmann::json status(std::string_view chat_id);

// Hands {"chat_id"} to {"target_agent"} ("codex" or "claude", with an
// optional "note" and "model"): prepares a handoff of the chat's
// transcript that redaction leaves unchanged, records it in the project's
// ledger and starts the target in the same chat with the handoff as its
// prompt. Answers {"chat_id", "fidelity", "ledger_id", "lost", "status":
// "running"}.
control::protocol::CallResult handoff(const nlohmann::json& args);

// Takes the flock of the chat's "<id>.lock" (0600) in `folder`, created
// private with its parents when missing, without waiting. A run holds it
// from its launch to its last write of the chat, so anyone else who writes
// the chat file takes it first. None while another holder has it; the lock
// lasts as long as the descriptor.
[[nodiscard]] Result<std::optional<util::UniqueFd>> try_lock_chat(const std::filesystem::path& folder,
                                                                 std::string_view id);

// Removes the run record and the lock of a chat that is gone, holding the
// lock meanwhile so that no run starts; false (and both kept) while a run
// holds it.
[[nodiscard]] Result<bool> forget_chat_files(const std::filesystem::path& folder, std::string_view id);

}  // namespace corvandel::headless_chat
