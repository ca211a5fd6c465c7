// Internal to the control handlers: reading a call's parameters. Reading a
// key of anything but an object gives "absent".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/control/protocol/protocol.h"

namespace corvandel::control::params {

// A text that is not empty, else invalid_params "<key> is required".
tl::expected<std::string, protocol::ControlError> required_text(const nlohmann::json& params, std::string_view key);
// A text, empty included; absent otherwise.
std::optional<std::string> optional_text(const nlohmann::json& params, std::string_view key);
// True only for the JSON value true.
bool flag(const nlohmann::json& params, std::string_view key);
// A JSON integer of 0 or more; absent otherwise.
std::optional<std::uint64_t> count(const nlohmann::json& params, std::string_view key);
// The value as given, null when absent.
nlohmann::json value(const nlohmann::json& params, std::string_view key);

}  // namespace corvandel::control::params
