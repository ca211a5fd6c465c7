// The saved remote project connections and the receipts of their
// unconfirmed mutating requests, in the private SQLite file
// `remote-hosts.sqlite3` of the Corvandel home. Nothing is kept in memory:
// every call opens the file, does its work and closes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/remote/protocol/protocol.h"

namespace corvandel::remote {

// Opens (creating when missing) `folder/file` as a private database: the
// folder a real directory (0700 when created), the file a regular file with
// one link, owned by us, mode 0600, never reached through a link.
[[nodiscard]] Result<util::Database> private_db(const std::filesystem::path& folder, std::string_view file);

}  // namespace corvandel::remote

namespace corvandel::remote::hosts {

inline constexpr std::string_view kStoreFile = "remote-hosts.sqlite3";
inline constexpr std::size_t kMaxHosts = 32;

struct RemoteHost {
  std::string id;
  std::string label;
  std::string ssh_host;   // `sshHost`
  std::string binary;     // "corvandel" or an absolute path on the far machine
  std::string workspace;  // absolute project folder on the far machine

  // The first failing check's message; changes nothing.
  [[nodiscard]] Result<void> validate() const;
  bool operator==(const RemoteHost&) const = default;
};

// Strict: the five keys exactly (none repeated, none other), or an array
// of the five values in field order.
[[nodiscard]] Result<RemoteHost> read_host(const nlohmann::json& value);
// Compact object, keys id, label, sshHost, binary, workspace.
nlohmann::ordered_json host_to_json(const RemoteHost& host);

// Same ssh host and binary byte for byte, workspaces equal as paths
// component by component (trailing or doubled "/" and "." ignored).
bool same_endpoint(const RemoteHost& a, const RemoteHost& b);
// Two remote paths compared component by component, as above.
bool same_remote_path(std::string_view a, std::string_view b);

struct PendingRequest {
  std::string host_id;     // `hostId`
  std::string request_id;  // `requestId`
  std::string action;
  bool operator==(const PendingRequest&) const = default;
};
nlohmann::ordered_json pending_to_json(const PendingRequest& pending);

// `remote-hosts.sqlite3` in the Corvandel home with its schema.
[[nodiscard]] Result<util::Database> db();

[[nodiscard]] Result<std::vector<RemoteHost>> list_hosts();
[[nodiscard]] Result<void> save_host(const RemoteHost& host);
[[nodiscard]] Result<void> remove_host(std::string_view id);
// Records the receipt of a mutating request before it leaves; the very
// same request (same host, same digest) passes again without a new row.
[[nodiscard]] Result<void> claim_pending(const RemoteHost& host, const control::RemoteRequest& request);
[[nodiscard]] Result<void> resolve_pending(std::string_view host_id, std::string_view request_id);
[[nodiscard]] Result<std::vector<PendingRequest>> pending_requests();

}  // namespace corvandel::remote::hosts
