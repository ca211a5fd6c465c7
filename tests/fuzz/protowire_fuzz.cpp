// The protobuf wire reader: any bytes give fields and texts, never a fault.
// Every text found is a piece of the input.
#include <string_view>

#include "core/base/protowire/protowire.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

int protowire_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const protowire::ParsedFields parsed = protowire::parse_fields(input);
  for (const auto& [number, field] : parsed.fields) {
    if (const auto* bytes = std::get_if<protowire::Bytes>(&field)) {
      require(bytes->payload.data() >= input.data() &&
                  bytes->payload.data() + bytes->payload.size() <= input.data() + input.size(),
              "a payload lies inside the input");
    }
  }
  // As the Antigravity reader calls it, and with no depth to speak of.
  for (unsigned level_limit : {8u, 1u}) {
    for (const protowire::WireString& found : protowire::strings(input, level_limit, 2)) {
      require(!found.path.empty(), "a text has a field path");
      require(input.find(found.text) != std::string_view::npos, "a text is a piece of the input");
    }
  }
  return 0;
}

}  // namespace corvandel::fuzz
