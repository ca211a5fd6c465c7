/*
 * Hashes bytes with SHA-256, in one call or as a stream, writes digests as hexadecimal and
 * compares them without an early exit. One-call hashing uses required_crypto_library, so a missing
 * library ends the process, while Sha256Stream::start returns that failure as an error. A stream
 * goes through start, then update for its pieces, then finish_hex once; a failed update is
 * remembered and reported there.
 */
#include "core/base/util/digest.h"

#include "core/base/util/crypto_library.h"

namespace corvandel::util {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  required_crypto_library().sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed, and shifting a negative value would give an index outside the table. As
    // an unsigned byte, 0xAB splits into 10 and 11 and appends "ab".
    const auto byte = static_cast<std::uint8_t>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

namespace {

std::string hex_of(const Sha256& digest) {
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_of(sha256(bytes)); }

struct Sha256Stream::State {
  explicit State(const CryptoFunctions& functions)
      : crypto(functions), context(functions.md_ctx_new(), functions.md_ctx_free) {}
  // A reference is enough, since start takes the table from crypto_library's static, which
  // outlives the stream.
  const CryptoFunctions& crypto;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context;
  bool ok = true;
};

Result<Sha256Stream> Sha256Stream::start() {
  const Result<CryptoFunctions>& loaded = crypto_library();
  if (!loaded) return fail("could not start a SHA-256 digest: " + loaded.error().message());
  const CryptoFunctions& crypto = *loaded;
  auto state = std::make_unique<State>(crypto);
  // The context is tested first because allocation can fail; digest_init returns 1 on success.
  if (!state->context || crypto.digest_init(state->context.get(), crypto.evp_sha256(), nullptr) != 1) {
    return fail("could not start a SHA-256 digest");
  }
  return Sha256Stream(std::move(state));
}

Sha256Stream::Sha256Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
// Defaulted here rather than in the header, because deleting State needs its full definition.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  // Once one piece fails, later ones are skipped, so a digest with a gap cannot come out as valid.
  state_->ok = state_->ok && state_->crypto.digest_update(state_->context.get(), bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256Stream::finish_hex() {
  Sha256 digest{};
  unsigned int size = 0;
  if (!state_->ok || state_->crypto.digest_final(state_->context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return fail("SHA-256 digest failed");
  }
  return hex_of(digest);
}

namespace {

// Every byte is read and folded in, whatever the first difference; the
// volatile reads keep the compiler from stopping at it.
bool same_bytes(const void* a, const void* b, std::size_t size) {
  const volatile auto* left = static_cast<const volatile unsigned char*>(a);
  const volatile auto* right = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  // Differing bits stay set: 0x41 against 0x43 leaves 0x02, and no later equal byte clears it.
  for (std::size_t i = 0; i < size; ++i) difference |= left[i] ^ right[i];
  return difference == 0;
}

}  // namespace

bool same_digest(const Sha256& a, const Sha256& b) { return same_bytes(a.data(), b.data(), a.size()); }

bool same_secret_text(std::string_view a, std::string_view b) {
  // The lengths are compared first, which also keeps same_bytes from reading past the shorter
  // text.
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

}  // namespace corvandel::util
