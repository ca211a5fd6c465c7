#include "core/spend/usage_analytics/digest.h"

#include "core/base/util/crypto_library.h"

#include <memory>

namespace corvandel::usage_analytics {

namespace {

// Fetched once: an implicit fetch on every digest cost more than hashing
// the few bytes of an id.
const EVP_MD* sha256() {
  const util::CryptoFunctions& crypto = util::required_crypto_library();
  static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> fetched(crypto.md_fetch(nullptr, "SHA256", nullptr),
                                                                  crypto.md_free);
  return fetched.get();
}

}  // namespace

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  const util::CryptoFunctions& crypto = util::required_crypto_library();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(crypto.md_ctx_new(), crypto.md_ctx_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP fails only when memory runs out; the answer is then empty.
  const EVP_MD* md = sha256();
  if (!context || md == nullptr || crypto.digest_init(context.get(), md, nullptr) != 1) return {};
  for (std::string_view part : parts) crypto.digest_update(context.get(), part.data(), part.size());
  if (crypto.digest_final(context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace corvandel::usage_analytics
