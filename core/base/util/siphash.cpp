/*
 * Hashes a byte stream into 64 bits: bytes gather in a tail word, each full word is mixed into the
 * four state words with one round, and finish adds the tail and length and runs the closing rounds
 * on a copy.
 */
#include "core/base/util/siphash.h"

#include <bit>

namespace corvandel::util {

namespace {

void round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1)
    : v_{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
         key1 ^ 0x7465646279746573ULL} {}

void SipHasher13::absorb(std::uint64_t word) {
  v_[3] ^= word;
  round(v_);
  v_[0] ^= word;
}

void SipHasher13::write_u8(std::uint8_t byte) {
  // The first byte lands lowest: 0x01 then 0x02 gives a tail of 0x0201.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_size_);
  ++length_;
  if (++tail_size_ == 8) {
    absorb(tail_);
    tail_ = 0;
    tail_size_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && tail_size_ != 0) write_u8(static_cast<std::uint8_t>(bytes[i++]));
  // Bytes are left here only when the tail is empty, so the hash does not depend on how the input
  // was split across calls.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i + b])) << (8 * b);
    absorb(word);
    length_ += 8;
  }
  while (i < bytes.size()) write_u8(static_cast<std::uint8_t>(bytes[i++]));
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  for (int b = 0; b < 8; ++b) write_u8(static_cast<std::uint8_t>(value >> (8 * b)));
}

std::uint64_t SipHasher13::finish() const {
  std::array<std::uint64_t, 4> v = v_;
  // The shift keeps the length modulo 256 in the top byte, which a tail of at most seven bytes
  // leaves free.
  const std::uint64_t last = tail_ | (length_ << 56);
  v[3] ^= last;
  round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::string hex16(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  // Filled from the right, lowest digit first: 0x1f gives fourteen zeros, then "1f".
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
  return text;
}

}  // namespace corvandel::util
