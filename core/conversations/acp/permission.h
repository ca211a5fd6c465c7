// Which of an agent's permission options answers a request. An option that
// allows always is never chosen, so one approval never outlives its call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::acp {

// The "optionId" of the first option of that "kind" (exact), or none when
// there is no such option or its id is not a text. Options that are not a
// list count as none.
std::optional<std::string> find_kind(const nlohmann::json& options, std::string_view kind);

// allow: "allow_once", else "reject_once", else "reject_always".
// deny: "reject_once", else "reject_always".
std::optional<std::string> option_for_decision(bool allow, const nlohmann::json& options);

// The answer in a mode the driver answers by itself: "full" allows every
// tool kind, "auto" reading, thinking, searching, editing and moving, and
// every other mode only reading, thinking and searching. A missing kind is
// "other".
std::optional<std::string> choose_option(std::string_view mode, const std::optional<std::string>& tool_kind,
                                         const nlohmann::json& options);

}  // namespace corvandel::acp
