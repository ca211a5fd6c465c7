/*
 * Makes Ed25519 key pairs and writes public keys and signatures in minisign's text layout, for
 * tests that need both good and broken ones. Signing yields the separate parts of a signature
 * file; a second step writes them out just as they are, without signing again, so a part changed
 * in between ends up in the file as a fault. The outer base64 forms wrap the finished files once
 * more.
 */
#include "tests/src/updater/signing.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/base/util/base64.h"

namespace corvandel::updater::testing {
namespace {

EVP_PKEY* key_of(void* pkey) { return static_cast<EVP_PKEY*>(pkey); }

// `size` is the buffer's room on the way in and the key's length on the way out, and both must be
// 32.
std::string raw_public_key(EVP_PKEY* pkey) {
  std::string key(32, '\0');
  std::size_t size = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(key.data()), &size) != 1 || size != 32) {
    throw std::runtime_error("no raw public key");
  }
  return key;
}

std::string bytes_of(const std::array<std::uint8_t, 8>& id) { return std::string(id.begin(), id.end()); }

}  // namespace

// The key pair belongs to this object and is freed in the destructor, which is why the class
// cannot be copied.
TestKey::TestKey(std::array<std::uint8_t, 8> key_id) : key_id_(key_id) {
  pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

TestKey::~TestKey() { EVP_PKEY_free(key_of(pkey_)); }

std::string TestKey::public_key_file() const {
  return "untrusted comment: minisign public key: 0123456789ABCDEF\n" +
         base64("Ed" + bytes_of(key_id_) + raw_public_key(key_of(pkey_))) + "\n";
}

std::string TestKey::encoded_public_key() const { return base64(public_key_file()); }

std::string TestKey::sign_raw(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the message is passed
  // whole in one call, as Ed25519 cannot be fed in pieces. The context is freed before the result
  // is examined, so the throw below does not leak it.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_of(pkey_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size != 64) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

TestKey::SignatureParts TestKey::sign(std::string_view file, std::string_view algorithm,
                                      std::string_view trusted_comment) const {
  SignatureParts parts;
  parts.algorithm = std::string(algorithm);
  parts.key_id = key_id_;
  parts.signature = sign_raw(algorithm == "ED" ? blake2b512(file) : std::string(file));
  parts.trusted_comment = std::string(trusted_comment);
  // Covers the 64 raw signature bytes followed by the comment's text, without the "trusted
  // comment: " label. Altering either of them later invalidates it.
  parts.global_signature = sign_raw(parts.signature + parts.trusted_comment);
  return parts;
}

std::string signature_file(const TestKey::SignatureParts& parts) {
  return "untrusted comment: signature from minisign secret key\n" +
         base64(parts.algorithm + bytes_of(parts.key_id) + parts.signature) + "\n" +
         "trusted comment: " + parts.trusted_comment + "\n" + base64(parts.global_signature) + "\n";
}

std::string encoded_signature(const TestKey::SignatureParts& parts) { return base64(signature_file(parts)); }

std::string base64(std::string_view bytes) { return util::base64_encode(bytes); }

std::string blake2b512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2b-512 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace corvandel::updater::testing
