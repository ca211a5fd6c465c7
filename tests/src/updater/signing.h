// Minisign keys and signatures made by the tests themselves, with
// OpenSSL's Ed25519 and BLAKE2b-512, in the files' own layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvandel::updater::testing {

class TestKey {
 public:
  // A fresh Ed25519 key pair with the given 8-byte id.
  explicit TestKey(std::array<std::uint8_t, 8> key_id);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The public-key file, and that file as one line of base64 (the form the
  // updater's settings hold).
  std::string public_key_file() const;
  std::string encoded_public_key() const;

  // The parts of a signature file, each changeable before it is written.
  struct SignatureParts {
    std::string algorithm;  // "ED" or "Ed"
    std::array<std::uint8_t, 8> key_id;
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
  };
  // Signs `file` as minisign does: "ED" signs its BLAKE2b-512 digest, "Ed"
  // the bytes themselves.
  SignatureParts sign(std::string_view file, std::string_view algorithm = "ED",
                      std::string_view trusted_comment = "timestamp:1767225600\tfile:corvandel-desktop.tar.gz") const;
  // Ed25519 over raw bytes.
  std::string sign_raw(std::string_view message) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_;
  void* pkey_ = nullptr;  // EVP_PKEY
};

std::string signature_file(const TestKey::SignatureParts& parts);
// The signature file as one line of base64 (the form the feed carries).
std::string encoded_signature(const TestKey::SignatureParts& parts);

std::string base64(std::string_view bytes);
std::string blake2b512(std::string_view bytes);

}  // namespace corvandel::updater::testing
