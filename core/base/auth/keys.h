// The program's own access keys: "cvk_" + kind + "_" + public id + "_" + secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvandel::auth::keys {

struct ParsedKey {
  std::string kind;       // "op", "tn" or "mc"
  std::string public_id;  // 12 lower-case hex digits
  std::string secret;     // 64 lower-case hex digits
};

// The parts of `text` when the whole text is an access key, else none.
std::optional<ParsedKey> parse(std::string_view text);

}  // namespace corvandel::auth::keys
