// Minisign keys and signatures, and their verification.
//
// A public key is the base64 of "Ed", an 8-byte key id and a 32-byte
// Ed25519 key. A signature file holds an "untrusted comment:" line, the
// base64 of the algorithm ("Ed" signs the file itself, "ED" its BLAKE2b-512
// digest), the key id and the 64-byte signature, a "trusted comment:" line,
// and the base64 of a global signature over the signature followed by the
// trusted comment. The updater's settings and feed carry whole key and
// signature files as one line of base64 each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::updater {

using KeyId = std::array<std::uint8_t, 8>;

// As minisign prints it: the id read as a little-endian number, in 16
// upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment:" line and the key.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view text);
// A public-key file written as one line of base64.
[[nodiscard]] Result<PublicKey> parse_encoded_public_key(std::string_view base64);
// The text of a signature file (four lines).
[[nodiscard]] Result<Signature> parse_signature_file(std::string_view text);
// A signature file written as one line of base64.
[[nodiscard]] Result<Signature> parse_encoded_signature(std::string_view base64);

// Fails unless the signature was made by this key's id.
[[nodiscard]] Result<void> check_key_id(const PublicKey& key, const Signature& signature);
// Checks the key id, the signature of the file's bytes and the global
// signature that covers the trusted comment.
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view file);
// The same for an open file, read from its start; `limit` bounds what a
// legacy signature needs to hold in memory.
[[nodiscard]] Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd, std::uint64_t limit);

}  // namespace corvandel::updater
