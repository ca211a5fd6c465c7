/*
 * Turns a JSON integer or decimal text into a port number from 0 to 65535 and gives nothing for
 * other values; 0 passes, so a caller that cannot use it must reject it.
 */
#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/memory/discover/discover.h"

namespace corvandel::memory::discover {

std::optional<std::uint16_t> parse_port(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are compared as unsigned, since one beyond the signed range would turn
    // negative when read as int64.
    bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                               : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
    if (in_range) return static_cast<std::uint16_t>(value.get<std::int64_t>());
  } else if (value.is_string()) {
    if (auto number = util::parse_unsigned_decimal(value.get_ref<const std::string&>(), 65535)) {
      return static_cast<std::uint16_t>(*number);
    }
  }
  return std::nullopt;
}

}  // namespace corvandel::memory::discover
