/*
 * Reads the engine's port from the environment and turns everything that is not a usable port into
 * the default, so callers have no error to handle.
 */
#include "core/work/v0/port.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/base/util/text.h"

namespace corvandel::v0 {

std::uint16_t engine_port_from(const std::optional<std::string_view>& value) {
  if (!value) return kDefaultEnginePort;
  auto port = util::parse_unsigned_decimal(*value, std::numeric_limits<std::uint16_t>::max());
  // Zero parses as a number, so it needs its own test.
  if (!port || *port == 0) return kDefaultEnginePort;
  return static_cast<std::uint16_t>(*port);
}

std::uint16_t engine_port() {
  const char* value = std::getenv("CORVANDEL_API_PORT");
  return engine_port_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace corvandel::v0
