// Internal to the codex module (and its tests): reading members of the
// app-server's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::conversations::protocol {

// The app-server's messages are read leniently: a member of the wrong
// shape counts as absent.
using util::member;
using util::member_or_null;
using util::text_member;
// Two-space indentation, members in ascending order.
std::string pretty(const nlohmann::json& value);

}  // namespace corvandel::conversations::protocol
