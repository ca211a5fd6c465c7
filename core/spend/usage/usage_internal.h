// Internal to the usage module (and its tests): the context-window table
// and the snapshot without an install record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"
#include "core/spend/usage/usage.h"

namespace corvandel::usage {

// The context-window size of a model, by the name's ASCII-lower-cased
// text; none for a model this table does not know.
std::optional<std::uint64_t> context_window(std::string_view model_name);

// snapshot without the install record, which it never reads.
[[nodiscard]] Result<UsageSnapshot> snapshot(model::AgentName agent, const model::SessionRef& session);

}  // namespace corvandel::usage
