// A Corvandel home for job store tests, with builders for first-version
// claims and direct reads of the database the store keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/util/sqlite.h"
#include "tests/support/test_support.h"

namespace corvandel::jobs::store::testing {

inline const std::string kDigest(64, 'a');

class StoreHome {
 public:
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path folder() const { return dir_.path() / "maintenance-claims"; }
  std::filesystem::path database() const { return folder() / "maintenance-claims.sqlite3"; }

  // A plain connection to the database, with the first-version tables made.
  util::Database connect() const;
  void exec(const std::string& sql) const;
  std::int64_t count(const std::string& sql) const;
  // Every row of a query, its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) const;

  void add_claim(std::uint64_t repository_id, std::uint64_t issue, const std::string& digest,
                 const std::string& policy = "v1", std::int64_t claimed_at = 1000, const std::string& commit = "",
                 const std::string& worker = "worker-1") const;
  // result: "uncertain", "succeeded" or "failed".
  void add_attempt(std::uint64_t repository_id, std::uint64_t issue, const std::string& digest, int number,
                   const std::string& result, const std::string& policy = "v1") const;

 private:
  corvandel::testing::TempDir dir_;
};

}  // namespace corvandel::jobs::store::testing
