// Redaction of any text: it finishes, and the report agrees with the text.
#include <string_view>

#include "core/base/redact/redact.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

int redact_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = redact::redact(text);
  const auto [reported, report] = redact::redact_with_report(text);
  require(masked == reported, "redact and redact_with_report agree");
  return 0;
}

}  // namespace corvandel::fuzz
