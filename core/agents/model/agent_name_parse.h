// Reading an agent's name as users type it.
#pragma once

#include <string_view>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::model {

// The parse for names typed by users or given on command lines: ASCII
// letters compared without case, the ids and a few aliases accepted;
// fails with "unknown agent \"<input>\"; expected claude, codex, ...".
[[nodiscard]] Result<AgentName> agent_name_from_str(std::string_view text);

}  // namespace corvandel::model
