/*
 * Parses minisign keys and signatures and verifies files against them with OpenSSL. The parsers
 * check the layout and lengths before copying bytes into a PublicKey or Signature, and the encoded
 * variants first undo an outer layer of base64. verify and verify_file compare key ids, form the
 * message the algorithm signs, and hand it to verify_signed_message, which checks the file's
 * signature and then the global one with the same key.
 */
#include "src/updater/minisign.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "core/base/util/base64.h"

namespace corvandel::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix, so it is left out of the comment text that the global
// signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadChunk = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Lines without their "\n" (or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\n\nb" gives "a", "" and "b"; a final
  // newline adds no extra line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no newline. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t count) {
  // The min keeps the start within the list when there are fewer lines than `count`. A line of
  // spaces is not blank here.
  return std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end(),
                     [](std::string_view line) { return line.empty(); });
}

template <std::size_t N>
void copy_bytes(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& to) {
  // Nothing here checks the length: callers must pass at least N bytes, which the parsers ensure
  // with their size tests.
  std::copy_n(from.begin(), N, to.begin());
}

Result<std::string> decode_text(std::string_view base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return fail("it is not valid base64");
  return std::string(bytes->begin(), bytes->end());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null arguments. A failure to set up OpenSSL is
  // reported like a signature that does not match.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL takes an Ed25519 message in one call, not in pieces, which is why a legacy signature
  // needs the whole file in memory. It may return 0 or a negative value on failure, so only 1 is
  // accepted.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

MdCtx start_blake2b() {
  MdCtx ctx(EVP_MD_CTX_new());
  // An OpenSSL setup may not offer BLAKE2b, so the result can be null and callers test it before
  // use.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) ctx.reset();
  return ctx;
}

Result<std::string> finish_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return fail("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::string> blake2b512(std::string_view bytes) {
  MdCtx ctx = start_blake2b();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return fail("BLAKE2b-512 is not available");
  return finish_digest(ctx.get());
}

// The file's signature over what the algorithm signs, then the global one.
Result<void> verify_signed_message(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (!ed25519_verify(key.key, message, signature.signature)) {
    return fail("its signature does not match the downloaded file");
  }
  // The global message is the 64 raw signature bytes followed directly by the comment, with no
  // separator: a 20-byte comment makes 84 bytes.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, global, signature.global_signature)) {
    return fail("the trusted comment of its signature has been altered");
  }
  return {};
}

// Reads the chunk at `offset`; an empty chunk is the end.
Result<std::string_view> read_chunk(int fd, std::uint64_t offset, std::vector<char>& buffer) {
  for (;;) {
    // pread takes its own offset, so the position left by earlier writes to the descriptor does
    // not matter. The returned view points into `buffer` and holds only until the next read.
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(got));
    if (errno != EINTR) return fail(Error::last_os().context("reading the downloaded update"));
  }
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Walks from the last byte to the first, testing before the decrement so the unsigned index does
  // not wrap inside the loop. An id of 01 followed by seven zero bytes prints as
  // "0000000000000001".
  for (std::size_t i = id.size(); i-- > 0;) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    text += digits;
  }
  return text;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix) || !only_blank_after(lines, 2)) {
    return fail("it is not a minisign public key");
  }
  auto bytes = util::base64_decode(lines[1]);
  // 42 bytes are 2 for "Ed", 8 for the key id and 32 for the key, matching the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("it is not a minisign Ed25519 public key");
  }
  PublicKey key;
  copy_bytes(std::span(*bytes).subspan(2, 8), key.key_id);
  copy_bytes(std::span(*bytes).subspan(10, 32), key.key);
  return key;
}

Result<PublicKey> parse_encoded_public_key(std::string_view base64) {
  // The decoded text is temporary, which is enough because the parsed key holds copies rather than
  // views.
  return parse_public_key_file(TRY(decode_text(base64)));
}

Result<Signature> parse_signature_file(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix) ||
      !only_blank_after(lines, 4)) {
    return fail("it is not a minisign signature");
  }
  auto signed_part = util::base64_decode(lines[1]);
  auto global = util::base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Only the "E" is
  // tested here; the second letter is left to the switch, so an unknown algorithm gets its own
  // message.
  if (!signed_part || signed_part->size() != 74 || (*signed_part)[0] != 'E' || !global || global->size() != 64) {
    return fail("it is not a minisign signature");
  }
  Signature signature;
  switch ((*signed_part)[1]) {
    case 'd': signature.algorithm = SignatureAlgorithm::Legacy; break;
    case 'D': signature.algorithm = SignatureAlgorithm::Prehashed; break;
    default: return fail("it uses an unknown minisign signature algorithm");
  }
  copy_bytes(std::span(*signed_part).subspan(2, 8), signature.key_id);
  copy_bytes(std::span(*signed_part).subspan(10, 64), signature.signature);
  // split_lines has already removed a "\r", so a file with Windows line ends yields the same
  // comment bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(std::span(*global), signature.global_signature);
  return signature;
}

Result<Signature> parse_encoded_signature(std::string_view base64) {
  return parse_signature_file(TRY(decode_text(base64)));
}

// Runs before any hashing, so a file signed with another key fails with both ids named instead of
// as a plain mismatch.
Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id == signature.key_id) return {};
  return fail("it is signed with key " + key_id_text(signature.key_id) + ", but this build trusts only key " +
              key_id_text(key.key_id));
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view file) {
  TRY(check_key_id(key, signature));
  if (signature.algorithm == SignatureAlgorithm::Legacy) return verify_signed_message(key, signature, file);
  // The signed message is the raw 64-byte digest, not its hexadecimal text.
  return verify_signed_message(key, signature, TRY(blake2b512(file)));
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd, std::uint64_t limit) {
  TRY(check_key_id(key, signature));
  std::vector<char> buffer(kReadChunk);
  MdCtx digest = start_blake2b();
  if (!digest) return fail("BLAKE2b-512 is not available");
  std::string whole;  // only a legacy signature needs the file itself
  for (std::uint64_t offset = 0;;) {
    std::string_view chunk = TRY(read_chunk(fd, offset, buffer));
    if (chunk.empty()) break;
    // Advanced before the limit test, so `offset` counts this chunk too. With a limit of 100000
    // and full chunks, the first reaches 65536 and is kept; the second reaches 131072 and is
    // refused before it is appended.
    offset += chunk.size();
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
      // Hashing piece by piece keeps memory at one chunk, so `limit` is not applied to prehashed
      // signatures.
      if (EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size()) != 1) return fail("BLAKE2b-512 is not available");
    } else {
      if (offset > limit) return fail("it is too large to verify");
      whole.append(chunk);
    }
  }
  if (signature.algorithm == SignatureAlgorithm::Legacy) return verify_signed_message(key, signature, whole);
  // Finishing the digest ends its use, so this comes after the last chunk; an empty file gives the
  // digest of no bytes.
  return verify_signed_message(key, signature, TRY(finish_digest(digest.get())));
}

}  // namespace corvandel::updater
