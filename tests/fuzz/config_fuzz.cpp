// Configuration: the TOML text of a project file from any opened
// repository is read or refused with located issues, never a fault.
#include <string_view>

#include "core/setup/config/parse.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

int config_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool project : {true, false}) {
    auto parsed = config::parse::parse_file("/fuzz/corvandel.toml", text, project);
    if (parsed) continue;
    require(!parsed.error().empty(), "a refusal names an issue");
    for (const auto& issue : parsed.error()) {
      require(issue.location.starts_with("/fuzz/corvandel.toml"), "an issue names the file");
    }
  }
  return 0;
}

}  // namespace corvandel::fuzz
