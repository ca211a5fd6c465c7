// SipHash-1-3 with 64-bit output, fed as a byte stream. Used where a
// fingerprint must be the same in every process for the same input (git
// status revision tokens), not as a defence against chosen inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvandel::util {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  // Eight bytes, least significant first.
  void write_u64_le(std::uint64_t value);
  // The hash of everything written so far; writing may go on afterwards.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t word);
  std::array<std::uint64_t, 4> v_{};
  std::uint64_t tail_ = 0;    // bytes not yet forming a whole word
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;  // bytes written in all
};

// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);

}  // namespace corvandel::util
