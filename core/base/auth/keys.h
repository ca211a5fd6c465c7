// The program's own access keys: "cvk_" + kind + "_" + public id + "_" + secret.
// Only a digest of a key's secret is ever stored, written with `hex`.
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

// Two lower-case hexadecimal digits per byte, in order ("abc" gives "616263").
std::string hex(std::string_view bytes);

}  // namespace corvandel::auth::keys
