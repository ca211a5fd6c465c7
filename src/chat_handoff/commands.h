// The window's chat handoff commands, in the order the page uses them:
//   chat_handoff_preview (request)                            → RenderedHandoff
//   chat_handoff_prepare (request, target, auto?, chainId?)   → PreparedChatHandoff
//   chat_handoff_outcome (project, ledgerId, launched, error?) → null
// `request` is the chat's transcript. The work runs on the blocking pool;
// a failure answers its message and causes joined by ": ".
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_chat_handoff {

void register_chat_handoff_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_chat_handoff
