// The private maintenance database and its first-version claim tables.
// The job store keeps its own tables in the same file and reaches it only
// through open_private_connection; first-version claims are never written
// here, only handed over to jobs and closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::automations::maintenance_store {

// The folder of the Corvandel home that holds the database, and its file.
inline constexpr std::string_view kFolderName = "maintenance-claims";
inline constexpr std::string_view kDatabaseName = "maintenance-claims.sqlite3";

// One claim: an issue at one admitted revision under one policy version.
// The two numbers are bound to SQL as signed 64-bit integers.
struct ClaimKey {
  std::uint64_t repository_id = 0;
  std::uint64_t issue_number = 0;
  // SHA-256 of the admitted issue revision, lowercase hexadecimal.
  std::string admitted_issue_digest;
  std::string policy_version;

  bool operator==(const ClaimKey&) const = default;
};

struct MaintenanceClaim {
  ClaimKey key;
  // Whoever holds the claim; after the import, the job that took it over.
  std::string worker_id;
  std::int64_t claimed_at_ms = 0;
  // A Git commit id, or empty.
  std::string commit_sha;

  bool operator==(const MaintenanceClaim&) const = default;
};

enum class AttemptResult { Uncertain, Succeeded, Failed };

struct AttemptRecord {
  std::uint32_t attempt_number = 0;
  std::string policy_revision;
  bool publish_requested = false;
  std::string head_sha;
  std::string evidence_digest;
  AttemptResult result = AttemptResult::Uncertain;

  bool operator==(const AttemptRecord&) const = default;
};

// Opens `kDatabaseName` in `directory` (created 0700 with its parents when
// missing). The folder must be a real directory, not a link; the file a
// regular file with one link, owned by this user, opened without following
// a link and left with mode 0600. The connection has foreign keys on,
// synchronous FULL and a 5-second busy time-out, and the first-version
// tables exist at schema version 1.
[[nodiscard]] Result<util::Database> open_private_connection(const std::filesystem::path& directory);

// Every claim, oldest first (equal times in no set order).
[[nodiscard]] Result<std::vector<MaintenanceClaim>> read_all_claims(util::Database& db);
// The claim's attempts in attempt order.
[[nodiscard]] Result<std::vector<AttemptRecord>> read_attempts(util::Database& db, const ClaimKey& key);
// Compare-and-set of the claim's worker: true when the row held
// `expected_worker` and now holds `new_worker`.
[[nodiscard]] Result<bool> reassign_claim(util::Database& db, const ClaimKey& key, std::string_view expected_worker,
                                          std::string_view new_worker);
// Turns the claim's 'uncertain' attempts into 'failed'; the number changed.
[[nodiscard]] Result<std::uint64_t> fail_uncertain_attempts(util::Database& db, const ClaimKey& key);

// The first rule the key breaks.
[[nodiscard]] Result<void> checked_key(const ClaimKey& key);
// The worker id when it follows the identifier rule.
[[nodiscard]] Result<std::string> checked_worker(std::string_view worker);

}  // namespace corvandel::automations::maintenance_store
