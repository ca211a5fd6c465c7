// Internal to the codex module (and its tests): reading members of the
// app-server's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvandel::conversations::protocol {

// The member of an object; nullptr when `value` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The member, or null when absent.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);
// The member when it is text; a missing or non-text member counts as absent.
std::optional<std::string> text_at(const nlohmann::json& value, std::string_view key);
// Two-space indentation, members in ascending order.
std::string pretty(const nlohmann::json& value);

}  // namespace corvandel::conversations::protocol
