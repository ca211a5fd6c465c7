#include "core/spend/usage_analytics/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace corvandel::usage_analytics {

namespace {

// Fetched once: an implicit fetch on every digest cost more than hashing
// the few bytes of an id.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                       &EVP_MD_free);
  return fetched.get();
}

}  // namespace

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP fails only when memory runs out; the answer is then empty.
  const EVP_MD* md = sha256();
  if (!context || md == nullptr || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
  for (std::string_view part : parts) EVP_DigestUpdate(context.get(), part.data(), part.size());
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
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
