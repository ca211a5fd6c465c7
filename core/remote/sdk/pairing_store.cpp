/*
 * Keeps two JSON lists under the home folder: pairing tokens waiting to be used, and paired
 * devices. Issuing, cancelling and revoking each take the store's lock, read the whole list, edit
 * it in memory and write it all back, holding the lock until they return. The plain read and write
 * functions take no lock themselves, so a caller that edits must acquire it first; listing devices
 * only reads and takes none. The functions ending in _at receive the home folder, and the issuing
 * one also the time, while their shorter namesakes supply the real ones.
 */
#include "core/remote/sdk/pairing_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/base/host/host.h"
#include "core/base/util/base64.h"
#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"

namespace corvandel::sdk::pairing {

namespace {

using ordered = nlohmann::ordered_json;

constexpr std::array kAllScopes = {PhoneScope::Read, PhoneScope::Write, PhoneScope::Approve};

// The size and control-character rules apply to the name as given, so surrounding spaces count
// toward the 120 bytes, and only the trimmed form is returned. A name of 118 letters followed by
// three spaces is 121 bytes and fails.
Result<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = util::trim_unicode(name);
  // Invalid UTF-8 could not be written as JSON text, so it is refused too.
  if (name.size() > 120 || trimmed.empty() || util::has_control_character(name) || !util::is_valid_utf8(name)) {
    return fail("device name must be 1–120 bytes without control characters");
  }
  return std::string(trimmed);
}

// Only this hash is stored, not the token. Issuing and cancelling must derive it the same way, or
// an issued token could no longer be found to cancel it.
std::string token_digest(std::string_view token) { return util::sha256_hex(token); }

// Two random UUIDs of 16 bytes fill the 32. Version 4 fixes 6 of the 128 bits in each, which
// leaves 2 × 122 = 244 random bits.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  const auto first = util::Uuid::new_v4();
  const auto second = util::Uuid::new_v4();
  std::copy(first.bytes.begin(), first.bytes.end(), bytes.begin());
  std::copy(second.bytes.begin(), second.bytes.end(), bytes.begin() + 16);
  return util::base64url_encode(bytes);
}

// Reads the keys that to_json below writes. Each field is required, so renaming a key on both
// sides still makes records already on disk unreadable.
Result<PendingPairing> read_pairing(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct PendingPairing"));
  PendingPairing record;
  record.token_hash = TRY(r.required<std::string>("token_hash"));
  record.name = TRY(r.required<std::string>("name"));
  record.scopes = TRY(r.required<std::vector<std::string>>("scopes"));
  record.created_at = TRY(r.required<std::uint64_t>("created_at"));
  record.expires_at = TRY(r.required<std::uint64_t>("expires_at"));
  return record;
}

Result<Device> read_device(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct Device"));
  Device record;
  record.id = TRY(r.required<std::string>("id"));
  record.name = TRY(r.required<std::string>("name"));
  record.token_hash = TRY(r.required<std::string>("token_hash"));
  record.scopes = TRY(r.required<std::vector<std::string>>("scopes"));
  record.created_at = TRY(r.required<std::uint64_t>("created_at"));
  return record;
}

ordered to_json(const PendingPairing& p) {
  ordered out = ordered::object();
  out["token_hash"] = p.token_hash;
  out["name"] = p.name;
  out["scopes"] = p.scopes;
  out["created_at"] = p.created_at;
  out["expires_at"] = p.expires_at;
  return out;
}

ordered to_json(const Device& d) {
  ordered out = ordered::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["token_hash"] = d.token_hash;
  out["scopes"] = d.scopes;
  out["created_at"] = d.created_at;
  return out;
}

// The whole file as text, or none when it does not exist. A link at the
// store's name is not followed.
Result<std::optional<std::string>> read_store_text(const fs::path& store) {
  auto read = TRY(util::read_file(store, util::kStoreFileLimit, util::Links::Refuse));
  if (!read) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->bytes));
}

// A missing store reads as an empty list, but one that does not parse is an error. Callers that
// edit stop there, so a damaged file is not replaced by a short new list. The path goes into the
// message because two stores share this code.
template <class Record, class Read>
Result<std::vector<Record>> read_list(const fs::path& store, Read read) {
  auto text = TRY(read_store_text(store));
  if (!text) return std::vector<Record>();
  auto value = util::parse_strict(*text);
  if (!value) return fail(std::move(value).error().context(store.string() + " is not valid"));
  auto list = util::read_json_array(*value, read);
  if (!list) return fail(std::move(list).error().context(store.string() + " is not valid"));
  return std::move(*list);
}

// Writes the whole list, not a change to it, so the caller must pass each record that is to be
// kept. The record type selects the to_json overload.
template <class Record>
Result<void> write_list(const fs::path& store, const std::vector<Record>& list) {
  ordered array = ordered::array();
  for (const auto& record : list) array.push_back(to_json(record));
  return with_context(util::atomic_write_private(store, array.dump(2)), "write " + store.string());
}

DeviceInfo info_of(const Device& device) { return {device.id, device.name, device.scopes, device.created_at}; }

}  // namespace

std::string_view scope_name(PhoneScope scope) {
  switch (scope) {
    case PhoneScope::Read: return "phone:read";
    case PhoneScope::Write: return "phone:write";
    case PhoneScope::Approve: return "phone:approve";
  }
  return "phone:read";
}

std::optional<PhoneScope> parse_scope(std::string_view text) {
  const std::string lowered = util::ascii_lower(util::trim_unicode(text));
  if (lowered.empty()) return std::nullopt;
  for (PhoneScope scope : kAllScopes) {
    const std::string_view name = scope_name(scope);
    // Both the full name and the part after the colon match: in "phone:read" the colon is at 5, so
    // substr(6) gives "read".
    if (lowered == name || lowered == name.substr(name.find(':') + 1)) return scope;
  }
  return std::nullopt;
}

Result<DeviceScopes> DeviceScopes::from_flags(const std::vector<std::string>& flags) {
  DeviceScopes out;
  // No flags at all means all three scopes. A flag holding only blanks or commas is skipped piece
  // by piece instead and adds no scope.
  if (flags.empty()) {
    out.scopes.assign(kAllScopes.begin(), kAllScopes.end());
    return out;
  }
  for (const std::string& flag : flags) {
    std::string_view rest = flag;
    // Cuts one flag at its commas: "read,write" has its comma at 4, so "read" is taken, 5
    // characters are dropped and "write" follows. The npos test must come before remove_prefix,
    // because npos + 1 wraps to 0 and the loop would repeat the same piece.
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!util::trim_unicode(piece).empty()) {
        const auto scope = parse_scope(piece);
        if (!scope) {
          return fail("unknown scope " + util::debug_quoted(piece) +
                      "; expected phone:read, phone:write or phone:approve");
        }
        if (std::find(out.scopes.begin(), out.scopes.end(), *scope) == out.scopes.end()) out.scopes.push_back(*scope);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<std::string> DeviceScopes::labels() const {
  std::vector<std::string> out;
  for (PhoneScope scope : scopes) out.emplace_back(scope_name(scope));
  return out;
}

std::string device_info_json(const DeviceInfo& info) {
  ordered out = ordered::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["scopes"] = info.scopes;
  out["created_at"] = info.created_at;
  return out.dump();
}

fs::path lock_path(const fs::path& store) {
  fs::path lock = store;
  lock.replace_extension(".json.lock");
  return lock;
}

// The lock sits on a file of its own, which can be locked before the store exists. It is tied to
// the descriptor handed to the returned object, so keep that object alive across the whole read
// and write.
Result<StoreLock> StoreLock::acquire(const fs::path& store) {
  std::error_code ec;
  if (store.has_parent_path()) fs::create_directories(store.parent_path(), ec);
  const fs::path path = lock_path(store);
  auto fd = util::open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd).error().context("open SDK pairing store lock"));
  struct stat info {};
  // Checked on the open descriptor, so the file tested is the one that gets locked even if the
  // name changes meanwhile.
  if (fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail("SDK pairing store lock must be a regular file");
  }
  TRY_CONTEXT(host::lock(fd->get(), false), "lock SDK pairing store");
  return StoreLock(std::move(*fd));
}

Result<std::vector<PendingPairing>> read_pairings(const fs::path& store) {
  return read_list<PendingPairing>(store, read_pairing);
}

Result<std::vector<Device>> read_devices(const fs::path& store) { return read_list<Device>(store, read_device); }

Result<void> write_pairings(const fs::path& store, const std::vector<PendingPairing>& list) {
  return write_list(store, list);
}

Result<void> write_devices(const fs::path& store, const std::vector<Device>& list) { return write_list(store, list); }

fs::path home() { return util::env_path("CORVANDEL_HOME", util::home_dir() / ".corvandel"); }

Result<std::string> generate_pairing(std::string_view name, const std::vector<std::string>& flags) {
  return generate_pairing_at(home(), name, flags, util::now_unix_secs_unsigned());
}

Result<std::string> generate_pairing_at(const fs::path& home, std::string_view name,
                                        const std::vector<std::string>& flags, std::uint64_t now) {
  const std::string trimmed = TRY(checked_name(name));
  const DeviceScopes scopes = TRY(DeviceScopes::from_flags(flags));
  const fs::path store = home / kPairingStore;
  const StoreLock lock = TRY(StoreLock::acquire(store));
  auto list = TRY(read_pairings(store));
  // Expired records go first so that they do not count toward the limit; a token whose expires_at
  // equals now is already expired. If the limit still stops the call, nothing is written and the
  // file keeps them.
  std::erase_if(list, [now](const PendingPairing& p) { return p.expires_at <= now; });
  if (list.size() >= kMaxOpenTokens) return fail("too many open pairing tokens; wait five minutes and try again");
  std::string token = new_token();
  list.push_back({token_digest(token), trimmed, scopes.labels(), now, now + kTokenLifetimeSecs});
  // The token is returned only once its record is written; if the write fails, the caller gets the
  // error and no token that the store does not know.
  TRY(write_pairings(store, list));
  return token;
}

Result<void> cancel_pairing(std::string_view token) { return cancel_pairing_at(home(), token); }

Result<void> cancel_pairing_at(const fs::path& home, std::string_view token) {
  const fs::path store = home / kPairingStore;
  const StoreLock lock = TRY(StoreLock::acquire(store));
  auto list = TRY(read_pairings(store));
  const std::string digest = token_digest(token);
  std::vector<PendingPairing> kept;
  for (auto& record : list) {
    // An unknown token is no error: no record matches, the same list is written back and the call
    // succeeds. Expired records are left for the next issue to drop.
    if (!util::same_secret_text(record.token_hash, digest)) kept.push_back(std::move(record));
  }
  return write_pairings(store, kept);
}

Result<std::vector<DeviceInfo>> list_devices() { return list_devices_at(home()); }

Result<std::vector<DeviceInfo>> list_devices_at(const fs::path& home) {
  const auto devices = TRY(read_devices(home / kDevicesStore));
  std::vector<DeviceInfo> out;
  for (const Device& device : devices) out.push_back(info_of(device));
  // The stable sort keeps file order among devices with equal created_at.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceInfo& a, const DeviceInfo& b) { return a.created_at < b.created_at; });
  return out;
}

Result<DeviceInfo> revoke_device(std::string_view id) { return revoke_device_at(home(), id); }

Result<DeviceInfo> revoke_device_at(const fs::path& home, std::string_view id) {
  if (!util::Uuid::parse_any_form(id)) return fail("invalid device id");
  const fs::path store = home / kDevicesStore;
  const StoreLock lock = TRY(StoreLock::acquire(store));
  auto devices = TRY(read_devices(store));
  const auto found = std::find_if(devices.begin(), devices.end(), [id](const Device& d) { return d.id == id; });
  if (found == devices.end()) return fail("unknown device id");
  // Taken before the erase, which invalidates found and removes the record it points to.
  const DeviceInfo removed = info_of(*found);
  devices.erase(found);
  TRY(write_devices(store, devices));
  return removed;
}

}  // namespace corvandel::sdk::pairing
