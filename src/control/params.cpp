/*
 * Reads single values out of a call's JSON parameters. The readers all look keys up through
 * member, so a missing key and parameters that are not an object look the same to them. A value of
 * the wrong type then counts as absent, or as false for flag, while value passes on whatever it
 * finds.
 */
#include "src/control/params.h"

namespace corvandel::control::params {
namespace {

// The pointer leads into params and holds only while params lives unchanged. A key stored with
// null is found, not absent.
const nlohmann::json* member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto found = params.find(key);
  return found == params.end() ? nullptr : &*found;
}

}  // namespace

tl::expected<std::string, protocol::ControlError> required_text(const nlohmann::json& params, std::string_view key) {
  std::optional<std::string> text = optional_text(params, key);
  if (!text || text->empty()) return tl::unexpected(protocol::ControlError::invalid(std::string(key) + " is required"));
  return std::move(*text);
}

std::optional<std::string> optional_text(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* found = member(params, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* found = member(params, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

std::optional<std::uint64_t> count(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* found = member(params, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The JSON library keeps a parsed 5 as unsigned but one built from a signed 5 as signed, hence
  // this second test. -1 and 5.0 both give absent.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return std::nullopt;
}

nlohmann::json value(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* found = member(params, key);
  return found == nullptr ? nlohmann::json(nullptr) : *found;
}

}  // namespace corvandel::control::params
