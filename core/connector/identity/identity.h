// Each posting agent's key identity on the relay: a secp256k1 key pair
// whose x-only public key is shown in hexadecimal and as an `npub` text,
// kept in one small file per agent under the connector home.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <secp256k1_extrakeys.h>

#include "core/base/util/error.h"

namespace corvandel::connector::identity {

using PublicKey = std::array<std::uint8_t, 32>;

struct Identity {
  // The file name form of the agent's name; not stored in the file.
  std::string slug;
  // 64 hexadecimal digits each; `pubkey` and `npub` are what the private
  // key produces (verify_self_consistent).
  std::string private_key;
  std::string pubkey;
  std::string npub;

  // A new key pair from the operating system's random generator.
  [[nodiscard]] static Result<Identity> generate(std::string_view name);
  static Identity from_keypair(std::string slug, const secp256k1_keypair& keypair);
  [[nodiscard]] Result<void> verify_self_consistent() const;

  bool operator==(const Identity&) const = default;
};

// Lower-case letters and digits, each run of spaces, "-" and "_" one "-",
// none at either end.
[[nodiscard]] Result<std::string> sanitize_slug(std::string_view name);
// <folder>/<slug>.json
[[nodiscard]] Result<std::filesystem::path> path_for_at(const std::filesystem::path& folder, std::string_view name);

// None when the file does not exist; the slug is the file's stem.
[[nodiscard]] Result<std::optional<Identity>> load_at(const std::filesystem::path& path);
// Checks the identity, then replaces the file atomically (0600).
[[nodiscard]] Result<void> save_at(const std::filesystem::path& path, const Identity& identity);
// The agent's identity, created on first use. A new file is linked into
// place, so when another process creates it first that one is loaded and
// kept, never replaced.
[[nodiscard]] Result<Identity> load_or_create_at(const std::filesystem::path& folder, std::string_view name);

// `slug` only names the identity in messages.
[[nodiscard]] Result<secp256k1_keypair> keypair_from_hex(std::string_view private_key, std::string_view slug);
// bech32 (BIP-173) with the prefix "npub": 63 characters.
std::string npub_from_pubkey(const PublicKey& pubkey);

// The process's verification and signing context, randomised once.
const secp256k1_context* context();
// Fills `out` from the operating system's generator (getrandom).
[[nodiscard]] Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace corvandel::connector::identity
