/*
 * Draws tokens from OpenSSL's random generator and cuts the bearer token out of an Authorization
 * value without copying it.
 */
#include "sidecar/secrets.h"

#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "core/base/util/base64.h"
#include "core/base/util/text.h"

namespace corvandel::sidecar {

namespace {

// Kept in lower case, since the caller's scheme is lowered before the comparison.
constexpr std::string_view kScheme = "bearer";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> random_token(std::string_view prefix, std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("the system's random generator gave no bytes");
  }
  // 32 random bytes add 43 characters after the prefix.
  return std::string(prefix) + util::base64url_encode(random);
}

// The result points into `authorization`, so that text must outlive it.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  std::string_view value = trim_blanks(authorization);
  // The length test comes first, so the index stays in range: "Bearer" alone stops there,
  // "Bearerx" at the missing blank.
  if (value.size() <= kScheme.size() || !blank(value[kScheme.size()])) return std::nullopt;
  if (util::ascii_lower(value.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view token = trim_blanks(value.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace corvandel::sidecar
