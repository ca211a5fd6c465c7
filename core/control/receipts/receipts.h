// The connector receipt log: "connector-receipts.jsonl" in the Corvandel
// home, one compact JSON object per line and per action (who acted, what,
// with which arguments, how it went), oldest first. Every line carries the
// SHA-256 of its own content and the hash of the line before, so that a
// changed or removed line breaks the chain. Appended and listed here; never
// verified, rewritten, rotated or truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"

namespace corvandel::control::receipts {

// What a writer supplies; the log fills in id, ts, prev and hash.
struct Draft {
  std::string client;
  std::string scope;
  std::string tool;
  nlohmann::json args;
  std::string outcome;
  std::optional<std::string> project;
  std::optional<std::string> detail;
};

struct Receipt {
  std::string id;  // a random UUID
  std::uint64_t ts = 0;  // whole seconds since the Unix epoch
  std::string prev;  // the hash of the line before; 64 "0" for the first
  std::string client;
  std::string scope;
  std::string tool;
  nlohmann::json args;
  std::string outcome;
  std::optional<std::string> project;
  std::optional<std::string> detail;
  std::string hash;

  // The eleven keys, "project" and "detail" null when absent, as the
  // program's in-memory JSON writes them (keys in ascending order).
  nlohmann::json to_json() const;
  bool operator==(const Receipt&) const = default;
};

// The Corvandel home joined with "connector-receipts.jsonl".
std::filesystem::path path();

// SHA-256, in lower-case hexadecimal, of "prev" followed by id, ts,
// client, scope, tool, args (compact, keys ascending at every level),
// outcome, project and detail, each after one 0x1F byte.
std::string body_hash(const Receipt& receipt);

// Appends one receipt linked to the last one and returns it. The read of
// the last hash and the append hold a lock of this process and an flock
// of the file, so that no two lines name the same predecessor. A log with
// a damaged line takes nothing ("corrupt receipt line") and is not
// touched. The file becomes 0600; a missing home is made 0700.
[[nodiscard]] Result<Receipt> append_at(const std::filesystem::path& log, const Draft& draft);
[[nodiscard]] Result<Receipt> append(const Draft& draft);

// Every receipt in file order, blank lines skipped; none for a missing
// file.
[[nodiscard]] Result<std::vector<Receipt>> read_all(const std::filesystem::path& log);
// Newest first, only those whose project is exactly `project` when one is
// given, at most `limit`: read from the log's end only as far back as they
// lie, so that a damaged line before them fails nothing.
[[nodiscard]] Result<std::vector<Receipt>> list_at(const std::filesystem::path& log,
                                                   const std::optional<std::string>& project, std::size_t limit);

}  // namespace corvandel::control::receipts
