// Strict JSON: any text is read or refused; what is read writes back to
// compact text that reads as the same value.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

int json_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool comments : {false, true}) {
    auto value = util::parse_strict(text, util::JsonParseOptions{comments});
    if (!value) continue;
    auto again = util::parse_strict(util::to_compact(*value));
    require(again.has_value(), "compact text of a parsed value parses");
    require(*again == *value, "compact text reads as the same value");
  }
  return 0;
}

}  // namespace corvandel::fuzz
