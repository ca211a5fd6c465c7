// The conversation tables of the shared workflow store and every statement
// this program runs on them. Rows are inserted, answers stored and turns
// cancelled by the store's other clients; this program claims queued
// turns, records their progress and outcome, reads answers and the
// cancelled flag, and repairs turns that were left unfinished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/work/conversations/record.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::conversations {

// The largest record that is stored, in bytes of its JSON.
inline constexpr std::size_t kRecordLimit = 2 * 1024 * 1024;
inline constexpr const char* kWorktreesFolder = "conversation-worktrees";
inline constexpr const char* kRestartedMessage =
    "Corvandel restarted before this turn finished. Inspect the worktree and send a follow-up to resume its "
    "confirmed thread.";

// Creates, when missing, `conversations` with its workspace index and
// `conversation_answers`. Safe at every open of the store.
[[nodiscard]] Result<void> initialize(util::Database& db);

// The record and its summary (the record without items, pending requests
// and change text), both compact JSON.
struct Encoded {
  std::string record;
  std::string summary;
};
// Fails with the history-limit message when the record is over kRecordLimit.
[[nodiscard]] Result<Encoded> encoded(const Conversation& conversation);

// The stored record; no row, or a record that does not read, is an error.
[[nodiscard]] Result<Conversation> worker_conversation(workflows::WorkflowStore& store, std::string_view id);

// Stamps `updatedAt` and writes the record while the row is still at the
// record's turn; otherwise "Conversation turn changed while running".
[[nodiscard]] Result<void> record_conversation(workflows::WorkflowStore& store, Conversation& conversation);

// Moves a queued, uncancelled row of the record's turn to "starting" with
// the record (whose status must already be "starting"). True when this
// caller got the turn.
[[nodiscard]] Result<bool> claim_conversation(workflows::WorkflowStore& store, const Conversation& starting);

// The stored answer to one pending request of a turn, if any.
[[nodiscard]] Result<std::optional<Answer>> conversation_answer(workflows::WorkflowStore& store, std::string_view id,
                                                                std::int64_t turn, std::string_view request_id);

// True when the turn's cancellation was asked for or the row has moved on
// to another turn.
[[nodiscard]] Result<bool> conversation_cancelled(workflows::WorkflowStore& store, std::string_view id,
                                                  std::int64_t turn);

struct QueuedTurn {
  std::string id;
  std::int64_t turn = 0;
};
// The owner's queued turns, oldest write first.
[[nodiscard]] Result<std::vector<QueuedTurn>> pending_conversations(workflows::WorkflowStore& store,
                                                                    std::string_view owner);

// Ends every unfinished turn of every owner with the restart message,
// stopping at the first failure.
[[nodiscard]] Result<void> recover_conversations(workflows::WorkflowStore& store);

// Ends an unfinished turn: "cancelled" when it was cancelled, else
// "interrupted", with `message` as its error. A record at another turn, or
// already finished, is left alone.
[[nodiscard]] Result<void> interrupt_conversation(workflows::WorkflowStore& store, std::string_view id,
                                                  std::int64_t turn, std::string_view message);

// The canonical store folder, then "conversation-worktrees", then the id.
[[nodiscard]] Result<std::filesystem::path> worktree_path(const std::filesystem::path& store_directory,
                                                          std::string_view id);

// The conversation's worktree, after checking it is still the folder made
// for it: not a link, not moved, named by the record, still a folder.
[[nodiscard]] Result<std::filesystem::path> retained_worktree(const std::filesystem::path& store_directory,
                                                              const Conversation& conversation);

}  // namespace corvandel::conversations
