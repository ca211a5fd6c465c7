/*
 * Turns bytes into Base64 text and back, with one encoder and one decoder serving both alphabets.
 * The encoder allocates its output at the exact size and then writes through a raw pointer, so
 * encoded_size and encode_into must agree to the character. The decoder looks symbols up in tables
 * built at compile time from the same alphabets, and its callers strip padding and rule out
 * impossible lengths first.
 */
#include "core/base/util/base64.h"

#include <array>

#include <fmt/format.h>

#include "core/base/util/internal.h"

namespace corvandel::util {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts the alphabet: a byte's entry is its position there, 0 to 63, or kInvalid, which is why
// the entries are signed.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Padded, each begun group of 3 bytes takes 4 characters; unpadded, the bits are rounded up to
// whole symbols. One byte gives 4 or 2, two bytes 4 or 3, three bytes 4 either way.
std::size_t encoded_size(std::size_t bytes, bool pad) { return pad ? (bytes + 2) / 3 * 4 : (bytes * 4 + 2) / 3; }

// Writes the encoding of `bytes` at `out`, which has room for it.
void encode_into(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = alphabet[(group >> 18) & 63];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = alphabet[(group >> 6) & 63];
    *out++ = alphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The one or two bytes left over fill the group from the top with zeros below them, so the last
  // symbol's unused low bits are 0, as the strict decoder demands.
  std::uint32_t group = bytes[i] << 16;
  if (rest == 2) group |= bytes[i + 1] << 8;
  *out++ = alphabet[(group >> 18) & 63];
  *out++ = alphabet[(group >> 12) & 63];
  if (rest == 2) *out++ = alphabet[(group >> 6) & 63];
  if (pad) {
    for (std::size_t n = rest; n < 3; ++n) *out++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode_into(bytes, alphabet, pad, out.data());
  return out;
}

Error invalid(std::string_view what) { return Error::io(IoKind::InvalidData, fmt::format("invalid base64: {}", what)); }

// Decodes symbols only (no padding); `symbols.size() % 4` must not be 1.
// With check_trailing_bits, the unused low bits of the last symbol must be 0.
Result<std::vector<std::uint8_t>> decode_symbols(std::string_view symbols, const DecodeTable& table,
                                                 bool check_trailing_bits) {
  std::vector<std::uint8_t> out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Where char is signed, a byte over 127 would be a negative index without the cast.
    std::int8_t value = table[static_cast<unsigned char>(symbols[i])];
    if (value == kInvalid) return fail(invalid(fmt::format("invalid character at offset {}", i)));
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For "TQ" the values 19 and 16 make 1232 in 12 bits: 1232 >> 4 is 77, "M", and the 4 bits
    // kept are 0. Masking leaves only bits not yet written, which the check after the loop relies
    // on.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  if (check_trailing_bits && group != 0) return fail(invalid("non-zero trailing bits"));
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// `bytes` must not view `out` itself, since the resize may move that text.
void base64_encode_append(std::string& out, std::string_view bytes) {
  std::size_t at = out.size();
  out.resize(at + encoded_size(bytes.size(), true));
  encode_into(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), kStandard, true,
              out.data() + at);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(invalid("length is not a multiple of 4"));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" are gone from a multiple of 4, so the remainder is 0, 2 or 3, as
  // decode_symbols requires.
  std::string_view symbols = text.substr(0, text.size() - padding);
  // A third "=" (or "=" anywhere else) is refused as a character.
  return decode_symbols(symbols, kStandardTable, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(invalid("length leaves a remainder of 1 when divided by 4"));
  return decode_symbols(text, kUrlSafeTable, false);
}

}  // namespace corvandel::util
