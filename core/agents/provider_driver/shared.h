// Internal to the drivers: checks of the few request values that end up as
// arguments, so that none can be read as an option or split a word, and
// reading texts out of a tool's JSON output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::provider_driver::detail {

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not led by "-".
[[nodiscard]] Result<void> check_session_id(std::string_view id);
// 1 to 100 bytes of ASCII letters, digits, "-", ".", "/", ":" and "_", not
// led by "-".
[[nodiscard]] Result<void> check_model(std::string_view model);

// The JSON object of one line or text, or none.
std::optional<nlohmann::json> json_object(std::string_view text);

// The member's text, trimmed, when the value is an object, the member is
// text and it is not blank.
std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key);

}  // namespace corvandel::provider_driver::detail
