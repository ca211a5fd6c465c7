/*
 * Recognises access keys by their shape alone, without looking them up. parse checks the total
 * length and prefix, then cuts off kind, public id and secret in turn; the first part that does
 * not fit gives none.
 */
#include "core/base/auth/keys.h"

#include <algorithm>

#include "core/base/util/digest.h"

namespace corvandel::auth::keys {

namespace {

constexpr std::string_view kPrefix = "cvk_";
constexpr size_t kKindLength = 2;
constexpr size_t kPublicIdLength = 12;
constexpr size_t kSecretLength = 64;

// Upper-case digits are refused. An empty text would pass, so callers hand in slices of a known
// length.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_kind(std::string_view kind) { return kind == "op" || kind == "tn" || kind == "mc"; }

}  // namespace

std::optional<ParsedKey> parse(std::string_view text) {
  // The sum is 4 + 2 + 1 + 12 + 1 + 64 = 84 characters. Checking it first keeps every later substr
  // and front call in range.
  constexpr size_t kLength = kPrefix.size() + kKindLength + 1 + kPublicIdLength + 1 + kSecretLength;
  if (text.size() != kLength || !text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  std::string_view kind = rest.substr(0, kKindLength);
  rest.remove_prefix(kKindLength);
  if (!is_kind(kind) || rest.front() != '_') return std::nullopt;
  std::string_view public_id = rest.substr(1, kPublicIdLength);
  rest.remove_prefix(1 + kPublicIdLength);
  if (!is_lower_hex(public_id) || rest.front() != '_') return std::nullopt;
  std::string_view secret = rest.substr(1);
  if (!is_lower_hex(secret)) return std::nullopt;
  return ParsedKey{std::string(kind), std::string(public_id), std::string(secret)};
}

std::string hex(std::string_view bytes) { return util::lower_hex(bytes); }

}  // namespace corvandel::auth::keys
