// The names users and settings give agent CLIs ("agy", "Claude-Code",
// "kilocode") and the one id each stands for ("antigravity", "claude",
// "kilo"), so that a setting written with one name matches another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvandel::memory::bridge {

// The canonical CLI id of a name: trimmed, ASCII letters lower-cased, then
// looked up among the accepted names; none for a name no CLI has.
std::optional<std::string> canonical_cli(std::string_view name);

}  // namespace corvandel::memory::bridge
