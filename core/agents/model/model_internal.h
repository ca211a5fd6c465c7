// Internal to the model module (and its tests): helpers no other module uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/agents/model/handoff_doc.h"
#include "core/base/util/error.h"

namespace corvandel::model {

// The lines of the given messages, read from the last message to the first
// and within each from its first line to its last; each line trimmed,
// blank lines left out.
std::vector<std::string> non_blank_lines(const std::vector<const HandoffMessage*>& messages);

}  // namespace corvandel::model
