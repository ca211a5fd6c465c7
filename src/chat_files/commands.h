// The chat store's commands, the unsent messages' and the chat's
// recent-project command:
//   simple_chats_load   ()            → {"chats": [summary...], "quarantined": [...]}
//   simple_chat_load    (id)          → {"chat": record|null, "quarantined": path|null}
//   simple_chat_save    (chat: JSON)  → null
//   simple_chat_delete  (id)          → null
//   chat_drafts_load    ()            → {"drafts": {"<chat id>": "<text>", ...}}
//   chat_draft_save     (id, text)    → null; an empty text forgets the draft
//   chat_remember_project (path)      → null
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "src/shell/commands.h"

namespace corvandel::state {
class DesktopState;
}

namespace corvandel::chat_files {

// Records a folder chosen in a chat among the recent projects:
// "<path> is not a folder" unless it names an existing folder.
tl::expected<void, std::string> remember_project(state::DesktopState& desktop, const std::string& path);

void register_chat_file_commands(shell::CommandTable& table);

}  // namespace corvandel::chat_files
