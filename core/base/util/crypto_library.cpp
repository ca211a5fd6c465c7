/*
 * Opens OpenSSL's libcrypto at run time and fills a table of function pointers from it. The first
 * call to crypto_library runs open_crypto, and its outcome, table or error, stays in a
 * function-local static that later callers share. required_crypto_library reads the same outcome
 * but ends the process on an error, so its callers get a plain reference with nothing to check.
 */
#include "core/base/util/crypto_library.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/util/shared_library.h"

namespace corvandel::util {

namespace {

#define CORVANDEL_STR(x) #x
// The # operator does not expand its argument, so this outer macro expands it first: a version
// defined as 3 yields "3" and the file name libcrypto.so.3, not the macro's own name.
#define CORVANDEL_XSTR(x) CORVANDEL_STR(x)

Result<CryptoFunctions> open_crypto() {
  // The version comes from the headers this was compiled with, the same ones that give the
  // pointers in CryptoFunctions their types.
  SharedLibrary library = TRY(SharedLibrary::open("libcrypto.so." CORVANDEL_XSTR(OPENSSL_SHLIB_VERSION)));
  CryptoFunctions crypto;
  crypto.sha256 = CORVANDEL_LIBRARY_FUNCTION(library, SHA256);
  crypto.evp_sha256 = CORVANDEL_LIBRARY_FUNCTION(library, EVP_sha256);
  crypto.evp_md5 = CORVANDEL_LIBRARY_FUNCTION(library, EVP_md5);
  crypto.digest = CORVANDEL_LIBRARY_FUNCTION(library, EVP_Digest);
  crypto.md_fetch = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MD_fetch);
  crypto.md_free = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MD_free);
  crypto.md_ctx_new = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MD_CTX_new);
  crypto.md_ctx_free = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MD_CTX_free);
  crypto.digest_init = CORVANDEL_LIBRARY_FUNCTION(library, EVP_DigestInit_ex);
  crypto.digest_update = CORVANDEL_LIBRARY_FUNCTION(library, EVP_DigestUpdate);
  crypto.digest_final = CORVANDEL_LIBRARY_FUNCTION(library, EVP_DigestFinal_ex);
  crypto.hmac = CORVANDEL_LIBRARY_FUNCTION(library, HMAC);
  crypto.rand_bytes = CORVANDEL_LIBRARY_FUNCTION(library, RAND_bytes);
  crypto.mac_fetch = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_fetch);
  crypto.mac_free = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_free);
  crypto.mac_ctx_new = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_CTX_new);
  crypto.mac_ctx_free = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_CTX_free);
  crypto.mac_ctx_set_params = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_CTX_set_params);
  crypto.mac_init = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_init);
  crypto.mac_update = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_update);
  crypto.mac_final = CORVANDEL_LIBRARY_FUNCTION(library, EVP_MAC_final);
  crypto.param_construct_uint = CORVANDEL_LIBRARY_FUNCTION(library, OSSL_PARAM_construct_uint);
  crypto.param_construct_end = CORVANDEL_LIBRARY_FUNCTION(library, OSSL_PARAM_construct_end);
  return crypto;
}

#undef CORVANDEL_XSTR
#undef CORVANDEL_STR

}  // namespace

const Result<CryptoFunctions>& crypto_library() {
  // Initialisation of a local static runs once even when threads race here. A failure is kept as
  // well, so later calls get the same error without another attempt.
  static const Result<CryptoFunctions> loaded = open_crypto();
  return loaded;
}

const CryptoFunctions& required_crypto_library() {
  const Result<CryptoFunctions>& loaded = crypto_library();
  if (!loaded) {
    std::fprintf(stderr, "corvandel: %s\n", loaded.error().full_message().c_str());
    std::abort();
  }
  return *loaded;
}

}  // namespace corvandel::util
