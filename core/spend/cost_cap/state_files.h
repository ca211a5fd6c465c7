// The files of a base folder's ".corvandel" folder that the spend caps
// keep, and the lock that serialises their read-modify-write cycles. They
// are reached from the base folder's descriptor, never through a link.
// Internal to cost_cap.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::cost_cap::state_files {

inline constexpr std::string_view kLedgerName = "cost.jsonl";
inline constexpr std::string_view kPausedName = "paused.json";

// As shown in messages.
std::filesystem::path ledger_path(const std::filesystem::path& base);
std::filesystem::path paused_path(const std::filesystem::path& base);

// The whole file as stored, when it is a regular file within the size of
// its kind; a missing file is an I/O error of kind NotFound.
[[nodiscard]] Result<std::string> read(const std::filesystem::path& path);
// The same for the state file `name` of the base.
[[nodiscard]] Result<std::string> read_state(const std::filesystem::path& base, std::string_view name);
bool is_not_found(const Error& error);
// Replaces the state file `name` of the base with a private file, making
// the ".corvandel" folder when missing.
[[nodiscard]] Result<void> write_state(const std::filesystem::path& base, std::string_view name,
                                       std::string_view bytes);

// Several sessions of one project (in this process or another) rewrite the
// same files; holding an exclusive flock on the ".corvandel" folder for a
// whole read-modify-write keeps one writer from dropping another's line. A
// folder that does not exist yet, or is a link, is not locked: the writer
// creates or refuses it.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& base);

 private:
  util::UniqueFd folder_;
};

}  // namespace corvandel::cost_cap::state_files
