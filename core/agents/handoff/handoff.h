// Pieces of the handoff subsystem used by the session readers.
#pragma once

#include <string_view>

namespace corvandel::handoff {

// True when the message is only a go-ahead ("ok", "Continue.", "carry on!").
bool continuation_only(std::string_view text);

}  // namespace corvandel::handoff
