// The quality gate: a check command that the user sets for a worktree (the
// project folder or an agent's worktree). A run begins before an agent's
// turn and finishes after it; finishing runs the command and either keeps
// the turn's changes as a commit or asks the user whether to discard them.
//
// Every path here is a worktree folder (workdir) as the front end names it;
// the gate file is `.corvandel/gate.json` of that folder and the ledger
// `.corvandel/gates.sqlite3` beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::gate {

namespace fs = std::filesystem;

inline constexpr std::string_view kGateFile = ".corvandel/gate.json";
inline constexpr size_t kMaxCommandBytes = 2000;
// Every log tail and description source is clipped to this many bytes.
inline constexpr size_t kTailBytes = 2000;
// The description of the crash row of a run whose gate file the user has
// not set or confirmed: nothing ran and the changes stay.
inline constexpr std::string_view kUnconfirmedDescription =
    "Quality gate command not confirmed for this worktree; nothing ran and the changes are kept";

// The gate file at one moment.
struct GateSnapshot {
  std::string bytes;                 // raw content; empty when there is no file
  std::string digest;                // SHA-256 of bytes, 64 lower-case hex digits
  std::string command;               // trimmed and valid; empty when none or invalid
  std::optional<std::string> error;  // why an existing file is invalid
};

// "Enter a quality gate command", or "A quality gate command is one local
// line of at most 2000 bytes". Checks the text as given; trim first.
[[nodiscard]] Result<void> validate_command(std::string_view command);
// The worktree's command ("" when none), or the invalid file's message.
[[nodiscard]] Result<std::string> read_command(const fs::path& workdir);
// Records the bytes `{"command":"<trimmed>"}` as confirmed by the user for
// this folder (only a confirmed gate file's command is ever run), then
// writes them through a temporary file and a rename.
[[nodiscard]] Result<void> write_command(const fs::path& workdir, std::string_view command);
[[nodiscard]] Result<GateSnapshot> load_snapshot(const fs::path& workdir);
// Whether the gate file still holds the snapshot's bytes.
[[nodiscard]] Result<bool> snapshot_matches(const fs::path& workdir, const GateSnapshot& snapshot);
std::string digest(std::string_view bytes);
// Whether a relative path names the gate file of the folder it is relative to.
bool is_gate_file(const fs::path& relative);
// Refuses a change of the gate file under `root` by the program's own file
// operations while a run is in progress there.
[[nodiscard]] Result<void> refuse_mediated_write(const fs::path& root, const fs::path& relative);

// One gate run in progress, keyed by the front end's thread id.
struct ActiveRun {
  std::string thread_id;
  fs::path project_root;  // canonical; the workdir when the project cannot be canonicalised
  fs::path workdir;       // canonical
  GateSnapshot snapshot;
  std::string baseline_head;    // "" when unknown
  std::string baseline_status;  // porcelain status without the ledger's lines; "" when unknown
  std::optional<std::string> baseline_fingerprint;
  std::chrono::steady_clock::time_point started;
};

// Records a run: at most one per thread and one per canonical workdir.
[[nodiscard]] Result<void> begin_run(const std::string& thread_id, const fs::path& project_root,
                                     const fs::path& workdir);
std::optional<ActiveRun> lookup_run(const std::string& thread_id);
void remove_run(const std::string& thread_id);

// The first line, trimmed, at most 200 characters; "Quality gate" when empty.
std::string one_line(std::string_view text);
// The end of the trimmed text, at most `limit` bytes, cut on a character
// boundary.
std::string clip(std::string_view text, size_t limit);

enum class GateStatus { Keep, Discard, Crash };
std::string_view status_name(GateStatus status);

// What the machine endpoint's live session is told of every stored row.
struct GateReport {
  std::string thread_id;
  std::string project_root;
  std::string command;
  std::string commit;
  std::string description;
  std::string log_tail;
  std::uint64_t duration_ms = 0;
  GateStatus status = GateStatus::Crash;
};
using GateNote = std::function<void(const GateReport&)>;
// The machine endpoint registers its note at start-up; until then stored
// rows are told to nobody.
void set_gate_note(GateNote note);

namespace run {

// One recorded outcome of a worktree's gate.
struct GateRow {
  std::string id;
  std::string thread_id;
  std::string project_root;
  std::string command;
  std::string commit;
  std::optional<std::int32_t> exit_code;
  bool passed = false;
  std::uint64_t duration_ms = 0;
  GateStatus status = GateStatus::Crash;
  std::string description;
  std::string log_tail;
};
void to_json(nlohmann::ordered_json& out, const GateRow& row);

// The folder's ledger, oldest first; empty (and nothing created) when the
// folder has none.
[[nodiscard]] Result<std::vector<GateRow>> list_rows(const fs::path& folder);

}  // namespace run

namespace decide {

// The answer of a finish: skipped, recorded (row set) or asked (pending id
// and prompt set).
struct FinishResult {
  bool skipped = false;
  bool passed = false;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> prompt;
  std::optional<std::string> pending_id;
  std::optional<run::GateRow> row;
};
void to_json(nlohmann::ordered_json& out, const FinishResult& result);

// The front end's view of a pending discard.
struct PendingDiscard {
  std::string id;
  std::string thread_id;
  std::string prompt;
};
void to_json(nlohmann::ordered_json& out, const PendingDiscard& pending);

[[nodiscard]] Result<FinishResult> finish_run(const std::string& thread_id, bool agent_ok, bool cancelled,
                                              std::string_view log_tail);
[[nodiscard]] Result<std::optional<PendingDiscard>> pending_discard(const fs::path& workdir);
// Confirmed: resets the worktree to the last kept commit and records a
// discard row (refused when the worktree moved since the question was
// asked). Declined: forgets the question, keeping the changes.
[[nodiscard]] Result<std::optional<run::GateRow>> confirm_discard(const fs::path& workdir, const std::string& pending_id,
                                                                  bool confirmed);

}  // namespace decide
}  // namespace corvandel::gate
