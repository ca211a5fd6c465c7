/*
 * Encodes bytes as bech32 text in two steps: the caller first regroups them with
 * `to_five_bit_groups`, then passes the groups to `encode`, which adds the prefix, separator and
 * checksum.
 */
#include "core/connector/identity/bech32.h"

namespace corvandel::connector::identity::bech32 {

namespace {

// A group's value is its index here: 0 gives 'q' and 31 gives 'l'.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// BIP-173's constant; bech32m (BIP-350) would use 0x2bc830a3.
constexpr std::uint32_t kChecksumConstant = 1;

// Keeps a 30-bit remainder; the five bits shifted out at the top select which generators are mixed
// back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t check = 1;
  for (std::uint8_t value : values) {
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) check ^= kGenerator[i];
    }
  }
  return check;
}

bool valid_hrp(std::string_view hrp) {
  if (hrp.empty() || hrp.size() > 83) return false;
  for (char c : hrp) {
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

// The byte 0xff gives 31, then its last three bits padded to 11100, which is 28. A 32-byte key
// gives 52 groups.
std::vector<std::uint8_t> to_five_bit_groups(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> groups;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    accumulator = (accumulator << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((accumulator << (5 - bits)) & 31));
  return groups;
}

Result<std::string> encode(std::string_view hrp, std::span<const std::uint8_t> groups) {
  if (!valid_hrp(hrp)) return fail("npub prefix is not a valid bech32 HRP");
  // The 7 counts the separator and six checksum characters.
  if (hrp.size() + 7 + groups.size() > 90) return fail("could not bech32-encode the public key");
  std::vector<std::uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c & 31));
  for (std::uint8_t group : groups) {
    // Also keeps the index into `kCharset` below within range.
    if (group > 31) return fail("could not bech32-encode the public key");
    values.push_back(group);
  }
  // Six zero groups hold the checksum's place while it is computed.
  values.insert(values.end(), 6, 0);
  const std::uint32_t checksum = polymod(values) ^ kChecksumConstant;
  std::string out(hrp);
  out += '1';
  for (std::uint8_t group : groups) out += kCharset[group];
  // Highest five bits first, so the shifts run from 25 down to 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(checksum >> (5 * (5 - i))) & 31];
  return out;
}

}  // namespace corvandel::connector::identity::bech32
