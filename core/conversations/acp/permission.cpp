/*
 * Turns an allow-or-deny decision into one of the option ids the agent offered. choose_option
 * derives the decision from the mode and tool kind, option_for_decision tries option kinds in
 * order of preference, and find_kind looks each one up in the agent's list. An empty result is
 * what permission_outcome writes as "cancelled".
 */
#include "core/conversations/acp/permission.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/conversations/acp/messages.h"

namespace corvandel::acp {

namespace {

bool allowed(std::string_view mode, std::string_view kind) {
  if (mode == "full") return true;
  if (kind == "read" || kind == "think" || kind == "search") return true;
  return mode == "auto" && (kind == "edit" || kind == "move");
}

}  // namespace

std::optional<std::string> find_kind(const nlohmann::json& options, std::string_view kind) {
  if (!options.is_array()) return std::nullopt;
  for (const auto& option : options) {
    // The first option of the kind ends the search even when its id is not a text;
    // option_for_decision then moves on to its next kind.
    if (text_member(option, "kind") == kind) return text_member(option, "optionId");
  }
  return std::nullopt;
}

std::optional<std::string> option_for_decision(bool allow, const nlohmann::json& options) {
  static constexpr std::array<std::string_view, 3> kAllow = {"allow_once", "reject_once", "reject_always"};
  static constexpr std::array<std::string_view, 2> kDeny = {"reject_once", "reject_always"};
  auto first_found = [&](const auto& kinds) -> std::optional<std::string> {
    for (std::string_view kind : kinds) {
      if (auto id = find_kind(options, kind)) return id;
    }
    return std::nullopt;
  };
  return allow ? first_found(kAllow) : first_found(kDeny);
}

std::optional<std::string> choose_option(std::string_view mode, const std::optional<std::string>& tool_kind,
                                         const nlohmann::json& options) {
  return option_for_decision(allowed(mode, tool_kind.value_or("other")), options);
}

}  // namespace corvandel::acp
