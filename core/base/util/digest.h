// SHA-256 digests of short texts (tokens, paths), of content fed piece by
// piece, and their constant-time comparison.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::util {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// Two lower-case hexadecimal digits per byte, in order, no separators.
std::string lower_hex(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
// Takes as long whatever the digests hold, so that a secret's digest
// compared with a guess tells nothing by its timing.
bool same_digest(const Sha256& a, const Sha256& b);
// The same for texts such as stored hexadecimal digests: every byte is
// looked at when the lengths agree; different lengths are simply unequal.
bool same_secret_text(std::string_view a, std::string_view b);

// A SHA-256 digest of content too large to hold at once, such as a file
// read through one buffer.
class Sha256Stream {
 public:
  [[nodiscard]] static Result<Sha256Stream> start();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();

  void update(std::string_view bytes);
  // Ends the digest: 64 lower-case hexadecimal digits.
  [[nodiscard]] Result<std::string> finish_hex();

 private:
  struct State;
  explicit Sha256Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvandel::util
