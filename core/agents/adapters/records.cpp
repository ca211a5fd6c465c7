#include "core/agents/adapters/records.h"

#include "core/base/util/json.h"

namespace corvandel::adapters::records {

std::optional<nlohmann::json> parse_line(std::string_view line) {
  auto parsed = util::parse_strict(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace corvandel::adapters::records
