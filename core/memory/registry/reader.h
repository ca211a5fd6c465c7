// The strict TOML reader of one catalogue record (internal).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/memory/registry/registry.h"

namespace corvandel::memory::registry::detail {

// The record, or the reader's description of what does not fit: the key
// at fault and what was expected there.
tl::expected<ToolRecord, std::string> read_record(std::string_view toml_text);

}  // namespace corvandel::memory::registry::detail
