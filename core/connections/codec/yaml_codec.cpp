#include <nlohmann/json.hpp>

#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec::detail {

using nlohmann::json;

Result<json> parse_yaml(std::string_view) {
  return fail("Invalid or duplicate YAML configuration; repair it in the provider");
}
Result<std::string> edit_yaml(std::string_view, const json&, const json&) {
  return fail("Could not edit YAML configuration");
}

}  // namespace corvandel::connections::codec::detail
