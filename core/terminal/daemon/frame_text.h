// Internal to the daemon module (and its tests): a message's compact JSON
// text and the frame built from it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::daemon::protocol {

// The compact JSON text of a message, keys in the value's own order. The
// writers of paths refuse text that is not UTF-8; any other stray byte is
// written as U+FFFD.
[[nodiscard]] Result<std::string> compact_json(const nlohmann::ordered_json& value);
// The JSON text followed by a line feed; FrameTooLarge (and nothing
// built) when the text is MAX_FRAME bytes or longer.
[[nodiscard]] Result<std::string> frame_of(std::string json_text);

}  // namespace corvandel::daemon::protocol
