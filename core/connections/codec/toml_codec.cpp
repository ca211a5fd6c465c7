#include <nlohmann/json.hpp>

#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec::detail {

using nlohmann::json;

Result<json> parse_toml(std::string_view) { return fail("Invalid TOML configuration; repair it in the provider"); }
Result<std::string> edit_toml(std::string_view, const json&, const json&) {
  return fail("Could not edit TOML configuration");
}
Result<std::string> toml_value(const json&) { return fail("Could not edit TOML configuration"); }

}  // namespace corvandel::connections::codec::detail
