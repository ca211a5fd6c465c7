// Inside the gate: its ledger, what it reads of a worktree through git and
// its own content fingerprint, keeping and discarding a turn's changes, and
// the gate command's runner. Only the gate and its tests include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/source_control/source_control.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/control/gate/gate.h"

namespace corvandel::gate::run {

inline constexpr std::string_view kLedgerFile = ".corvandel/gates.sqlite3";

// A discard the gate proposed, waiting for the user's answer. The state of
// the worktree when the question was asked (HEAD and fingerprint, or the
// status where no fingerprint could be taken) guards a late confirmation.
struct PendingRecord {
  std::string id;
  std::string thread_id;
  std::string project_root;
  std::string workdir;
  std::string base_commit;
  std::string command;
  std::optional<std::int32_t> exit_code;
  bool passed = false;
  std::uint64_t duration_ms = 0;
  std::string description;
  std::string prompt;
  std::string log_tail;
  std::string snapshot;  // the gate file's bytes at the run's start
  std::string asked_head;
  std::optional<std::string> asked_fingerprint;
  std::string asked_status;
};

// The worktree's gate ledger: one connection, opened per operation.
class GateStore {
 public:
  [[nodiscard]] static Result<GateStore> open(const fs::path& folder);
  [[nodiscard]] Result<void> insert(const GateRow& row);
  [[nodiscard]] Result<std::vector<GateRow>> list();
  // Replaces the thread's pending discard.
  [[nodiscard]] Result<void> put_pending(const PendingRecord& record);
  [[nodiscard]] Result<void> delete_pending(const std::string& id);
  [[nodiscard]] Result<std::optional<PendingRecord>> latest_pending();
  [[nodiscard]] Result<std::optional<PendingRecord>> pending(const std::string& id);

 private:
  GateStore(util::UniqueFd folder, util::Database db) : folder_(std::move(folder)), db_(std::move(db)) {}
  Result<std::optional<PendingRecord>> query_pending(std::string_view sql, const std::string* id);
  // SQLite reaches the ledger and its journals through this descriptor:
  // closed only after the connection.
  util::UniqueFd folder_;
  util::Database db_;
};

GateStatus parse_status(std::string_view text);
// Tells the machine endpoint's note (when one is registered) of a stored row.
void publish(const GateRow& row);
// Replaces the workdir's gate file through a new sibling and a rename;
// never through a link.
[[nodiscard]] Result<void> replace_gate_file(const fs::path& workdir, std::string_view bytes);
// Removes the workdir's gate file when it is a regular file.
[[nodiscard]] Result<void> remove_gate_file(const fs::path& workdir);
// Whether the folder has a ledger file (listing never creates one).
bool has_ledger(const fs::path& folder);

// --- the worktree through git ---------------------------------------------

// Every line that mentions the ledger removed.
std::string strip_db(std::string_view status);
[[nodiscard]] Result<std::string> head(const source_control::Repository& repository);
[[nodiscard]] Result<std::string> porcelain(const source_control::Repository& repository);
// HEAD, the status and the fingerprint at one moment, each read on its
// own; the fingerprint's git runs and hashing go on a second thread.
struct Observation {
  Result<std::string> head;
  Result<std::string> status;
  Result<std::string> fingerprint;
};
Observation observe(const source_control::Repository& repository);
[[nodiscard]] Result<std::string> head_of(const fs::path& folder);
[[nodiscard]] Result<std::string> porcelain_of(const fs::path& folder);
// SHA-256 over the diff against HEAD and every untracked, not ignored
// file's name, kind and content; bounded (2 MiB of diff, 2 MiB of names,
// 64 MiB of content).
[[nodiscard]] Result<std::string> content_fingerprint(const source_control::Repository& repository);
[[nodiscard]] Result<std::string> content_fingerprint(const fs::path& folder);
// Commits every change but the ledger and its side files; HEAD afterwards.
[[nodiscard]] Result<std::string> commit_kept(const fs::path& folder, const std::string& message);
// Hard reset to the commit and removal of untracked files but `.corvandel`.
[[nodiscard]] Result<void> reset_kept(const fs::path& folder, const std::string& commit);

// --- the gate command -------------------------------------------------------

struct GateOutcome {
  std::string output;  // the end of stdout and stderr, at most 2000 bytes
  std::optional<std::int32_t> exit_code;
  std::chrono::steady_clock::duration duration{};
  bool timed_out = false;
  bool held_open = false;
};

class GateCommand {
 public:
  virtual ~GateCommand() = default;
  [[nodiscard]] virtual Result<GateOutcome> run(const fs::path& workdir, const std::string& command,
                                                std::chrono::nanoseconds limit) = 0;
};

// `/bin/sh -c` in the workdir with the base environment (and SSH_AUTH_SOCK),
// output capped at 64 KiB per stream.
class LocalCommand : public GateCommand {
 public:
  [[nodiscard]] Result<GateOutcome> run(const fs::path& workdir, const std::string& command,
                                        std::chrono::nanoseconds limit) override;
};

}  // namespace corvandel::gate::run

namespace corvandel::gate::trust {

// The private file of the Corvandel home that holds, per canonical folder,
// the digest of the gate file last set or confirmed by the user.
fs::path confirmed_file();
// Records the digest for the canonical folder. A record that does not read
// as one is set aside (its gates ask to be confirmed again) and a new one
// begun; one that cannot be read is left as it is.
[[nodiscard]] Result<void> confirm(const fs::path& canonical_folder, const std::string& digest);
// Whether the run's gate file was set or confirmed for its workdir or its
// project root. An unreadable record confirms nothing.
bool confirmed(const ActiveRun& run);

}  // namespace corvandel::gate::trust
