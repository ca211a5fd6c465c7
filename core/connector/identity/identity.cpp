/*
 * Creates, checks, stores and loads an agent's secp256k1 key pair, kept as one JSON file per
 * agent. A name is reduced to a slug, the slug gives the file name, and on loading the file name
 * gives the slug back. The public key and npub are derived from the private key, and
 * `verify_self_consistent` repeats that derivation on every load and before every write.
 * `load_or_create_at` joins these steps and settles the case of two processes creating the same
 * identity.
 */
#include "core/connector/identity/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/automation/connector_config/connector_config.h"
#include "core/connector/identity/bech32.h"

namespace corvandel::connector::identity {

namespace fs = std::filesystem;

namespace {

std::string quoted_slug(std::string_view slug) { return util::debug_quoted(slug); }

bool slug_separator(char c) { return c == ' ' || c == '-' || c == '_'; }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both letter cases and exactly 64 digits. The error names the offending character's
// position counted from 0, not the character itself, so no part of a private key ends up in a
// message.
Result<std::array<std::uint8_t, 32>> decode_hex32(std::string_view hex) {
  if (hex.size() != 64) return fail("expected 64 hexadecimal digits, found " + std::to_string(hex.size()) + " characters");
  std::array<std::uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return fail("invalid hexadecimal digit at position " + std::to_string(high < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// The stored form: three keys in order, two-space indentation, a final LF.
std::string file_text(const Identity& identity) {
  nlohmann::ordered_json value;
  value["privateKey"] = identity.private_key;
  value["pubkey"] = identity.pubkey;
  value["npub"] = identity.npub;
  return value.dump(2) + "\n";
}

// Checks only the JSON and its three strings; the slug stays empty and the keys unchecked until
// `load_at` deals with both.
Result<Identity> read_file_text(std::string_view text) {
  const nlohmann::json value = TRY(util::parse_strict(text));
  auto r = TRY(util::ObjectReader::open(value, "struct Identity"));
  Identity identity;
  identity.private_key = TRY(r.required<std::string>("privateKey"));
  identity.pubkey = TRY(r.required<std::string>("pubkey"));
  identity.npub = TRY(r.required<std::string>("npub"));
  return identity;
}

// Of two processes creating one agent's identity at once exactly one
// writes it; false when the name was taken first.
Result<bool> link_new_file(const fs::path& path, const Identity& identity) {
  TRY(identity.verify_self_consistent());
  return util::create_private_once(path, file_text(identity));
}

}  // namespace

// Made on first use and shared for the rest of the process; initialising a local static is
// thread-safe, so callers need no lock.
const secp256k1_context* context() {
  static const secp256k1_context* const shared = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<std::uint8_t, 32> seed{};
    // Randomising only hardens against side channels; an unseeded
    // context signs correctly.
    if (random_bytes(seed)) (void)!secp256k1_context_randomize(made, seed.data());
    return made;
  }();
  return shared;
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// continues until the span is full. After a failure the buffer may be partly filled and must not
// be used.
Result<void> random_bytes(std::span<std::uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    filled += static_cast<size_t>(got);
  }
  return {};
}

// Lower-cases letters and turns each run of separators into one '-': "My_Bot -1" becomes
// "my-bot-1". Any other character is an error rather than being dropped. The result holds only
// a-z, 0-9 and '-', so it cannot add a folder or ".." to a path.
Result<std::string> sanitize_slug(std::string_view name) {
  const std::string_view trimmed = util::trim(name);
  if (trimmed.empty()) return fail("identity slug must not be empty");
  std::string slug;
  for (char c : trimmed) {
    if (ascii_alnum(c)) {
      slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (slug_separator(c)) {
      if (!slug.ends_with('-')) slug += '-';
    } else {
      return fail("identity slug " + quoted_slug(name) + " may only contain letters, digits, spaces, '-' and '_'");
    }
  }
  while (slug.starts_with('-')) slug.erase(0, 1);
  while (slug.ends_with('-')) slug.pop_back();
  // Reached by a name made of separators alone, such as "--".
  if (slug.empty()) return fail("identity slug " + quoted_slug(name) + " has no usable characters");
  return slug;
}

// Names that reduce to the same slug, such as "My Bot" and "my_bot", share one file and so one
// identity.
Result<fs::path> path_for_at(const fs::path& folder, std::string_view name) {
  return folder / (TRY(sanitize_slug(name)) + ".json");
}

// Tells two failures apart: text that is not 64 hexadecimal digits, and a well-formed number that
// the curve does not accept as a key. The slug serves only the messages.
Result<secp256k1_keypair> keypair_from_hex(std::string_view private_key, std::string_view slug) {
  auto secret = decode_hex32(private_key);
  if (!secret) {
    return fail(std::move(secret).error().context("identity " + quoted_slug(slug) + " has a malformed private key"));
  }
  secp256k1_keypair keypair;
  if (!secp256k1_keypair_create(context(), &keypair, secret->data())) {
    return fail(Error::msg("the secret key is zero or not below the group order")
                    .context("identity " + quoted_slug(slug) + " has an out-of-range private key"));
  }
  return keypair;
}

std::string npub_from_pubkey(const PublicKey& pubkey) {
  // Cannot fail for 32 bytes under "npub".
  return bech32::encode("npub", bech32::to_five_bit_groups(pubkey)).value();
}

// Takes the slug as it is, so callers pass one already sanitised or taken from a file name.
Identity Identity::from_keypair(std::string slug, const secp256k1_keypair& keypair) {
  std::array<std::uint8_t, 32> secret{};
  // None of these fails for a key pair that secp256k1_keypair_create made.
  (void)!secp256k1_keypair_sec(context(), secret.data(), &keypair);
  // The x-only form is the 32-byte x coordinate without the sign of y, which is why the public key
  // is 64 hexadecimal digits.
  secp256k1_xonly_pubkey xonly;
  (void)!secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &keypair);
  PublicKey pubkey{};
  secp256k1_xonly_pubkey_serialize(context(), pubkey.data(), &xonly);
  Identity identity{std::move(slug), util::lower_hex(as_text(secret)), util::lower_hex(as_text(pubkey)),
                    npub_from_pubkey(pubkey)};
  secret.fill(0);
  return identity;
}

Result<Identity> Identity::generate(std::string_view name) {
  std::string slug = TRY(sanitize_slug(name));
  std::array<std::uint8_t, 32> secret{};
  secp256k1_keypair keypair;
  // Draws again when the number is zero or not below the group order, which is extremely rare; a
  // failure of the random source ends the loop with an error.
  do {
    TRY(random_bytes(secret));
  } while (!secp256k1_keypair_create(context(), &keypair, secret.data()));
  secret.fill(0);
  return from_keypair(std::move(slug), keypair);
}

// Derives the public values again from the private key and compares them as text. Derived hex is
// lower-case, so a stored pubkey in capitals fails even if its value is right.
Result<void> Identity::verify_self_consistent() const {
  const secp256k1_keypair keypair = TRY(keypair_from_hex(private_key, slug));
  const Identity derived = from_keypair(slug, keypair);
  if (derived.pubkey != pubkey) {
    return fail("identity " + quoted_slug(slug) + " stores a pubkey that its private key does not produce");
  }
  if (derived.npub != npub) {
    return fail("identity " + quoted_slug(slug) + " stores an npub that does not match its pubkey");
  }
  return {};
}

Result<std::optional<Identity>> load_at(const fs::path& path) {
  auto text = config::read_text_file(path);
  if (!text) return fail(std::move(text).error().context("could not read " + path.string()));
  // A missing file is an empty result, not an error; `load_or_create_at` depends on the difference
  // to decide whether to create one.
  if (!*text) return std::optional<Identity>();
  auto identity = read_file_text(**text);
  if (!identity) return fail(std::move(identity).error().context("corrupt identity at " + path.string()));
  const std::string stem = path.stem().string();
  if (!path.has_filename() || stem.empty() || !util::is_valid_utf8(stem)) {
    return fail("identity path " + path.string() + " has no usable file name");
  }
  // Set before the check so that its error messages can name the identity.
  identity->slug = stem;
  TRY(identity->verify_self_consistent());
  return std::optional<Identity>(std::move(*identity));
}

// Stores under a path the caller picks; a later load takes the slug from that path, not from
// `identity.slug`.
Result<void> save_at(const fs::path& path, const Identity& identity) {
  TRY(identity.verify_self_consistent());
  return util::atomic_write_private(path, file_text(identity));
}

Result<Identity> load_or_create_at(const fs::path& folder, std::string_view name) {
  const fs::path path = TRY(path_for_at(folder, name));
  if (auto existing = TRY(load_at(path))) return std::move(*existing);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(Error::os(error.value()).context("create " + folder.string()));
  // Uses the same name as the path above, so the new slug matches the file's stem.
  Identity identity = TRY(Identity::generate(name));
  // False means the file appeared after the first load. The identity just generated is then
  // dropped, so that both processes end up with the same keys.
  if (TRY(link_new_file(path, identity))) return identity;
  // Another post created this agent's identity first: use that one.
  if (auto existing = TRY(load_at(path))) return std::move(*existing);
  // The name was taken a moment ago but the file is gone on the second read; this fails instead of
  // trying again.
  return fail("identity " + quoted_slug(identity.slug) + " vanished while it was being created");
}

}  // namespace corvandel::connector::identity
