// The handoff ledger: a project's receipt book of agent handoffs and dot
// tasks, "ledger.jsonl" in the project's ".corvandel" folder. Lines are only
// appended: a changed entry is written again in full under the same id, and
// readers keep the last readable line of each id. Every operation holds an
// flock on "ledger.lock" beside it, so the desktop and worker processes can
// share one project's ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/redact/redact.h"
#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::ledger {

struct LedgerStatus {
  enum class State { Prepared, Launched, Acked, Failed, Interrupted, Unconfirmed };

  State state = State::Prepared;
  // Only Failed and Unconfirmed carry a reason.
  std::string reason;

  static LedgerStatus prepared() { return {State::Prepared, {}}; }
  static LedgerStatus launched() { return {State::Launched, {}}; }
  static LedgerStatus acked() { return {State::Acked, {}}; }
  static LedgerStatus failed(std::string reason) { return {State::Failed, std::move(reason)}; }
  static LedgerStatus interrupted() { return {State::Interrupted, {}}; }
  static LedgerStatus unconfirmed(std::string reason) { return {State::Unconfirmed, std::move(reason)}; }

  bool has_reason() const { return state == State::Failed || state == State::Unconfirmed; }
  bool operator==(const LedgerStatus&) const = default;
};

// "prepared", "launched", ...: the stored words.
std::string_view state_word(LedgerStatus::State state);

// The field order is the key order of a written line.
struct LedgerEntry {
  std::string id;
  std::uint64_t ts = 0;  // Unix seconds
  std::string kind;
  LedgerStatus status;
  std::string source_agent;
  std::string source_session;
  std::string target_agent;
  std::string workspace;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_head;
  std::string handoff_path;
  std::string prompt_sha256;
  std::string fidelity;
  std::vector<std::string> limitations;
  redact::RedactionReport redactions;
  bool note_present = false;
  std::optional<std::string> chain_id;
  bool auto_continue = false;  // written as `auto`
  std::optional<std::string> memory_fingerprint;
  std::uint32_t memory_saved_chars = 0;
  std::uint32_t memory_private_dropped = 0;

  // A new "handoff" entry in state "prepared" with a fresh id and the
  // current time; no chain, not automatic, no memory save.
  static LedgerEntry prepared(std::string source_agent, std::string source_session, std::string target_agent,
                              std::string workspace, std::optional<std::string> git_branch,
                              std::optional<std::string> git_head, std::string handoff_path,
                              std::string prompt_sha256, std::string fidelity, std::vector<std::string> limitations,
                              redact::RedactionReport redactions, bool note_present);

  bool operator==(const LedgerEntry&) const = default;
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_seconds();

// The entry as one compact line (without the line feed): every key in
// field order, except `memory_fingerprint` when absent and the memory
// counts when 0.
std::string to_line(const LedgerEntry& entry);
// The same members as a JSON value, every object's keys in byte order.
nlohmann::json to_value(const LedgerEntry& entry);
// One line read back: an object (keys in any order, unknown keys ignored,
// a table key twice refused) or an array of the values in field order.
[[nodiscard]] Result<LedgerEntry> parse_line(std::string_view line);

// ".corvandel/ledger.jsonl" of the project, built from the folder as given.
std::filesystem::path ledger_path(const std::filesystem::path& project);

// The exclusive lock on the project's "ledger.lock", taken through the
// folder's canonical path on a descriptor of its own, so that threads of one
// process exclude each other as processes do. Released when destroyed.
class LedgerLock {
 public:
  // Creates the ".corvandel" folder (0700, with its parents) and the lock
  // file (0600) when missing, and waits for the lock.
  [[nodiscard]] static Result<LedgerLock> acquire(const std::filesystem::path& project);
  // The same for a reader: none when the project has no ledger to read.
  // Creates nothing but the lock beside a ledger that lacks one.
  [[nodiscard]] static Result<std::optional<LedgerLock>> acquire_existing(const std::filesystem::path& project);

  LedgerLock(LedgerLock&&) noexcept = default;
  LedgerLock& operator=(LedgerLock&& other) noexcept;
  ~LedgerLock();

 private:
  explicit LedgerLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  void release();
  util::UniqueFd fd_;
};

// Each takes the lock for its whole run. Only `append` creates the folder,
// the lock or the ledger.
[[nodiscard]] Result<void> append(const std::filesystem::path& project, const LedgerEntry& entry);
// Newest first (equal times: the entry whose latest line came later
// first); at most `limit`, read from the file's end only as far back as
// that page needs. Empty where there is no ledger.
[[nodiscard]] Result<std::vector<LedgerEntry>> list(const std::filesystem::path& project,
                                                    std::optional<std::size_t> limit);
// Appends the entry's latest version again with the new status and time.
// Fails with "no ledger entry with id <id>" when there is none.
[[nodiscard]] Result<void> update_status(const std::filesystem::path& project, std::string_view id,
                                         LedgerStatus status);

// The same work for a caller that holds the lock.
[[nodiscard]] Result<void> append_unlocked(const std::filesystem::path& project, const LedgerEntry& entry);
[[nodiscard]] Result<std::vector<LedgerEntry>> list_unlocked(const std::filesystem::path& project,
                                                             std::optional<std::size_t> limit);
// Flushes the folder holding the path to stable storage.
[[nodiscard]] Result<void> sync_parent(const std::filesystem::path& path);

}  // namespace corvandel::ledger
