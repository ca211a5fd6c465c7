// The strict TOML reader of one catalogue record (internal).
#pragma once

#include <string_view>

#include "core/memory/registry/registry.h"

namespace corvandel::memory::registry::detail {

// The record with defaults applied, or an error whose message is the
// reader's description: what is wrong, the key path at fault and its line.
[[nodiscard]] Result<ToolRecord> read_record(std::string_view toml_text);

}  // namespace corvandel::memory::registry::detail
