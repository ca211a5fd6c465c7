// OpenSSL's libcrypto, opened when a process first hashes, signs or draws
// random bytes. Linked into the executable it would cost every terminal
// daemon and tab bridge, which use none of it, some 330 KB of method and
// object tables made dirty by relocation at start, and its start-up code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/base/util/error.h"

namespace corvandel::util {

struct CryptoFunctions {
  decltype(&::SHA256) sha256 = nullptr;
  decltype(&::EVP_sha256) evp_sha256 = nullptr;
  decltype(&::EVP_md5) evp_md5 = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_MD_fetch) md_fetch = nullptr;
  decltype(&::EVP_MD_free) md_free = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::EVP_MAC_fetch) mac_fetch = nullptr;
  decltype(&::EVP_MAC_free) mac_free = nullptr;
  decltype(&::EVP_MAC_CTX_new) mac_ctx_new = nullptr;
  decltype(&::EVP_MAC_CTX_free) mac_ctx_free = nullptr;
  decltype(&::EVP_MAC_CTX_set_params) mac_ctx_set_params = nullptr;
  decltype(&::EVP_MAC_init) mac_init = nullptr;
  decltype(&::EVP_MAC_update) mac_update = nullptr;
  decltype(&::EVP_MAC_final) mac_final = nullptr;
  decltype(&::OSSL_PARAM_construct_uint) param_construct_uint = nullptr;
  decltype(&::OSSL_PARAM_construct_end) param_construct_end = nullptr;
};

// Opened once per process; the error names what could not be found.
const Result<CryptoFunctions>& crypto_library();

// For the callers with no way to report a failure: a process without the
// system's libcrypto (a dependency of the package) stops, saying so.
const CryptoFunctions& required_crypto_library();

}  // namespace corvandel::util
