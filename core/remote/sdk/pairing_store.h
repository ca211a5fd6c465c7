// The stores of open phone pairing tokens (sdk_pairing.json) and paired
// devices (sdk_devices.json) in the Corvandel home. The phone service
// shares both files, their pretty JSON form and their lock files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::sdk::pairing {

namespace fs = std::filesystem;

inline constexpr std::string_view kPairingStore = "sdk_pairing.json";
inline constexpr std::string_view kDevicesStore = "sdk_devices.json";
inline constexpr std::uint64_t kTokenLifetimeSecs = 300;
inline constexpr std::size_t kMaxOpenTokens = 32;

enum class PhoneScope { Read, Write, Approve };

// "phone:read", "phone:write", "phone:approve".
std::string_view scope_name(PhoneScope scope);
// Trimmed, ASCII case ignored: "read" or "phone:read", and so on.
std::optional<PhoneScope> parse_scope(std::string_view text);

struct DeviceScopes {
  std::vector<PhoneScope> scopes;

  // No flags give all three scopes; each flag is a comma-separated list.
  [[nodiscard]] static Result<DeviceScopes> from_flags(const std::vector<std::string>& flags);
  std::vector<std::string> labels() const;
};

// One open token; only the token's digest is kept.
struct PendingPairing {
  std::string token_hash;
  std::string name;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const PendingPairing&) const = default;
};

// One paired device, written by the phone service.
struct Device {
  std::string id;
  std::string name;
  std::string token_hash;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  bool operator==(const Device&) const = default;
};

// A device as shown to the user: without its token digest.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// The compact object {"id","name","scopes","created_at"} for the front end.
std::string device_info_json(const DeviceInfo& info);

// An exclusive flock on a store's lock file ("<store>.lock"), held until
// the object ends.
class StoreLock {
 public:
  [[nodiscard]] static Result<StoreLock> acquire(const fs::path& store);

 private:
  explicit StoreLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

fs::path lock_path(const fs::path& store);

// A missing file reads as an empty list. Fails with "read <path>" or
// "<path> is not valid"; the file is never changed by a failed read.
[[nodiscard]] Result<std::vector<PendingPairing>> read_pairings(const fs::path& store);
[[nodiscard]] Result<std::vector<Device>> read_devices(const fs::path& store);
// Pretty JSON (two spaces, no final newline), replaced atomically with
// mode 0600. Fails with "write <path>".
[[nodiscard]] Result<void> write_pairings(const fs::path& store, const std::vector<PendingPairing>& list);
[[nodiscard]] Result<void> write_devices(const fs::path& store, const std::vector<Device>& list);

// The Corvandel home: CORVANDEL_HOME, else ~/.corvandel.
fs::path home();

// A new token (43 base64url characters) for a device name and scope flags;
// at most 32 unexpired tokens exist at once.
[[nodiscard]] Result<std::string> generate_pairing(std::string_view name, const std::vector<std::string>& flags);
[[nodiscard]] Result<std::string> generate_pairing_at(const fs::path& home, std::string_view name,
                                                      const std::vector<std::string>& flags, std::uint64_t now);
// Removes the token's record; an unknown token is no error.
[[nodiscard]] Result<void> cancel_pairing(std::string_view token);
[[nodiscard]] Result<void> cancel_pairing_at(const fs::path& home, std::string_view token);
// Oldest first; read without the lock, since writers replace the file atomically.
[[nodiscard]] Result<std::vector<DeviceInfo>> list_devices();
[[nodiscard]] Result<std::vector<DeviceInfo>> list_devices_at(const fs::path& home);
// Removes the device whose id is exactly this text and returns it.
[[nodiscard]] Result<DeviceInfo> revoke_device(std::string_view id);
[[nodiscard]] Result<DeviceInfo> revoke_device_at(const fs::path& home, std::string_view id);

}  // namespace corvandel::sdk::pairing
