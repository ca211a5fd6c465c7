// The gate's decisions after an agent's turn: skip, record a crash, keep
// the changes as a commit, or ask the user whether to discard them; and
// carrying out or dropping a discard the user answered.
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"
#include "core/control/gate/run.h"

namespace corvandel::gate::decide {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCommandLimit = std::chrono::seconds(180);
// discard_description looks for the word "changed" in this text, so rewording it changes the
// description of the discard row.
constexpr std::string_view kChangedDescription = "Gate file changed during the run";
constexpr std::string_view kChangedPrompt =
    "The quality gate file changed during the run, so this work cannot be kept. Discard these changes and reset "
    "the worktree to the last kept commit?";

// Whole milliseconds, rounded down (1.9 ms gives 1); a negative duration becomes 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t milliseconds(Clock::duration duration) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::uint64_t since(const ActiveRun& run) { return milliseconds(Clock::now() - run.started); }

// A command without an exit code, such as a shell killed by a signal, is shown as -1.
std::string shown_exit(std::optional<std::int32_t> exit_code) { return std::to_string(exit_code.value_or(-1)); }

FinishResult skipped() {
  FinishResult result;
  result.skipped = true;
  return result;
}

FinishResult recorded(run::GateRow row) {
  FinishResult result;
  result.passed = row.passed;
  result.exit_code = row.exit_code;
  result.duration_ms = row.duration_ms;
  // Moved last, because the fields above are copied out of the row first.
  result.row = std::move(row);
  return result;
}

// What the decisions pass on for a row or a question.
struct Verdict {
  std::optional<std::int32_t> exit_code;
  bool passed = false;
  std::uint64_t duration_ms = 0;
  std::string description;
  std::string log_tail;
};

// Builds the row and writes it to the worktree's ledger. Publishing follows a successful insert,
// so listeners are not told of a row that was never stored.
Result<run::GateRow> store_row(const ActiveRun& run, GateStatus status, const Verdict& verdict, std::string commit) {
  run::GateRow row;
  row.id = util::new_uuid_v4();
  row.thread_id = run.thread_id;
  row.project_root = util::path_text(run.project_root);
  row.command = run.snapshot.command;
  row.commit = std::move(commit);
  row.exit_code = verdict.exit_code;
  row.passed = verdict.passed;
  row.duration_ms = verdict.duration_ms;
  row.status = status;
  row.description = one_line(verdict.description);
  row.log_tail = verdict.log_tail;
  run::GateStore store = TRY(run::GateStore::open(run.workdir));
  TRY(store.insert(row));
  run::publish(row);
  return row;
}

Result<FinishResult> record(const ActiveRun& run, GateStatus status, const Verdict& verdict, std::string commit) {
  return recorded(TRY(store_row(run, status, verdict, std::move(commit))));
}

// The worktree as the question leaves it: HEAD and the fingerprint; the
// status stands in where no fingerprint could be taken.
struct Moment {
  std::string head;
  std::optional<std::string> fingerprint;
  std::string status;
};

// Failed reads turn into empty fields instead of an error, so a question can still be asked about
// a worktree that git cannot read in full.
Moment moment_of(const fs::path& workdir) {
  Moment moment;
  auto repository = source_control::Repository::open(workdir);
  if (!repository) return moment;
  run::Observation seen = run::observe(*repository);
  moment.head = seen.head.value_or("");
  moment.status = seen.status.value_or("");
  if (seen.fingerprint) moment.fingerprint = std::move(*seen.fingerprint);
  return moment;
}

// HEAD must match first. If a fingerprint was taken when asking but none can be taken now, the
// comparison is false and the worktree counts as changed; the status decides just when the
// question had no fingerprint.
bool unchanged_since(const run::PendingRecord& record, const fs::path& workdir) {
  const Moment now = moment_of(workdir);
  if (now.head != record.asked_head) return false;
  if (record.asked_fingerprint) return now.fingerprint == record.asked_fingerprint;
  return now.status == record.asked_status;
}

// Stores the question and changes no work in the tree: the discard itself waits for
// confirm_discard. The pending id is returned after put_pending succeeds, so it names a stored
// record.
Result<FinishResult> ask(const ActiveRun& run, const Verdict& verdict, std::string_view prompt) {
  const Moment moment = moment_of(run.workdir);
  run::PendingRecord record;
  record.id = util::new_uuid_v4();
  record.thread_id = run.thread_id;
  record.project_root = util::path_text(run.project_root);
  record.workdir = util::path_text(run.workdir);
  // The reset target is HEAD as it was when the run began, so commits the agent made during its
  // turn are discarded too.
  record.base_commit = run.baseline_head;
  record.command = run.snapshot.command;
  record.exit_code = verdict.exit_code;
  record.passed = verdict.passed;
  record.duration_ms = verdict.duration_ms;
  record.description = one_line(verdict.description);
  record.prompt = one_line(prompt);
  record.log_tail = verdict.log_tail;
  // The run is already removed from memory by now, so the record must carry the gate file's bytes
  // for restore_gate_file.
  record.snapshot = run.snapshot.bytes;
  record.asked_head = moment.head;
  record.asked_fingerprint = moment.fingerprint;
  record.asked_status = moment.status;
  run::GateStore store = TRY(run::GateStore::open(run.workdir));
  TRY(store.put_pending(record));
  FinishResult result;
  result.passed = verdict.passed;
  result.exit_code = verdict.exit_code;
  result.duration_ms = verdict.duration_ms;
  result.prompt = record.prompt;
  result.pending_id = record.id;
  return result;
}

// Replaces the description alone. The exit code and passed flag stay as they were, so a command
// that exits 0 after the gate file changed gives passed = true together with a question.
Result<FinishResult> ask_changed(const ActiveRun& run, Verdict verdict) {
  verdict.description = std::string(kChangedDescription);
  return ask(run, verdict, kChangedPrompt);
}

// Unknown means that the baseline or the present fingerprint is missing; decide must not read that
// as proof of either sameness or change.
enum class Fingerprint { Unknown, Same, Changed };

// Runs the confirmed command and judges its outcome.
Result<FinishResult> judge(const ActiveRun& run, const std::string& head_now) {
  run::LocalCommand local;
  const run::GateOutcome outcome = TRY(local.run(run.workdir, run.snapshot.command, kCommandLimit));
  // Read after the command has ended, so a change made by the command itself is noticed as well.
  const bool gate_file_kept = TRY(snapshot_matches(run.workdir, run.snapshot));
  Verdict verdict{outcome.exit_code, outcome.exit_code == 0, milliseconds(outcome.duration), "", outcome.output};
  // Tested before the gate file and the exit code: a command that did not finish proves nothing,
  // so the changes stay and a crash row is recorded.
  if (outcome.timed_out || outcome.held_open) {
    verdict.description = outcome.timed_out ? "Gate timed out" : "Gate command did not exit cleanly";
    if (verdict.log_tail.empty()) verdict.log_tail = verdict.description;
    return record(run, GateStatus::Crash, verdict, run::head_of(run.workdir).value_or(head_now));
  }
  // Comes before the exit code test, so that work is not committed on a pass when the gate file
  // was altered.
  if (!gate_file_kept) return ask_changed(run, verdict);
  if (outcome.exit_code == 0) {
    verdict.description = "Gate passed (exit 0)";
    auto commit = run::commit_kept(run.workdir, verdict.description);
    // The finish answers with its top message alone, so the reason (such as
    // git asking who the user is) is part of it.
    if (!commit) {
      return fail("could not keep the changes that passed the quality gate: " + commit.error().full_message());
    }
    // The commit is made before the row, so the row names the new HEAD.
    return record(run, GateStatus::Keep, verdict, std::move(*commit));
  }
  const std::string code = shown_exit(outcome.exit_code);
  verdict.description = "Gate failed (exit " + code + ")";
  return ask(run, verdict,
             "Quality gate failed (exit " + code +
                 "). Discard these changes and reset the worktree to the last kept commit?");
}

// The order of the cases matters: cancelled and failed turns end before any look at the worktree,
// an unchanged tree ends before the gate file's validity counts, and the command runs only when
// every earlier case has been ruled out.
Result<FinishResult> decide(const ActiveRun& run, bool agent_ok, bool cancelled, std::string_view log_tail) {
  if (cancelled) return skipped();
  if (!agent_ok) {
    Verdict verdict{std::nullopt, false, since(run), "Agent failed before a gate decision", clip(log_tail, kTailBytes)};
    return record(run, GateStatus::Crash, verdict, run::head_of(run.workdir).value_or(run.baseline_head));
  }
  std::string head_now;
  std::string status_now;
  Fingerprint fingerprint = Fingerprint::Unknown;
  if (auto repository = source_control::Repository::open(run.workdir)) {
    run::Observation seen = run::observe(*repository);
    head_now = seen.head.value_or("");
    status_now = seen.status.value_or("");
    // Both fingerprints are needed for a comparison; with one missing the value stays Unknown.
    if (run.baseline_fingerprint && seen.fingerprint) {
      fingerprint = *seen.fingerprint == *run.baseline_fingerprint ? Fingerprint::Same : Fingerprint::Changed;
    }
  }
  const bool gate_file_kept = TRY(snapshot_matches(run.workdir, run.snapshot));
  // An Unknown fingerprint does not count as a change here; the branch below deals with it.
  const bool unchanged = head_now == run.baseline_head && status_now == run.baseline_status &&
                         fingerprint != Fingerprint::Changed && gate_file_kept;
  if (unchanged) {
    // HEAD and status can match while the content of an already modified file differs. With a
    // commit and a command present, that doubt is recorded as a crash instead of being passed over
    // as a skip.
    if (fingerprint == Fingerprint::Unknown && !head_now.empty() && !run.snapshot.command.empty()) {
      Verdict verdict{std::nullopt, false, since(run), "Could not verify worktree content snapshot; changes preserved", ""};
      return record(run, GateStatus::Crash, verdict, head_now);
    }
    return skipped();
  }
  // Without a starting commit there is nothing to reset to, so no question can be asked.
  if (run.baseline_head.empty()) {
    return record(run, GateStatus::Crash, Verdict{std::nullopt, false, since(run), "Quality gate needs a git checkout", ""}, "");
  }
  // Judges the file as it was at the start; mending it during the turn does not clear the error.
  if (run.snapshot.error) {
    Verdict verdict{std::nullopt, false, since(run), *run.snapshot.error, clip(*run.snapshot.error, kTailBytes)};
    return record(run, GateStatus::Crash, verdict, run.baseline_head);
  }
  // No gate was set when the run began. If the turn then added a gate file, the user is asked;
  // other changes are left alone.
  if (run.snapshot.command.empty()) {
    if (gate_file_kept) return skipped();
    return ask_changed(run, Verdict{std::nullopt, false, since(run), "", ""});
  }
  if (!trust::confirmed(run)) {
    Verdict verdict{std::nullopt, false, since(run), std::string(kUnconfirmedDescription), ""};
    return record(run, GateStatus::Crash, verdict, head_now);
  }
  return judge(run, head_now);
}

// "Gate failed (exit 2)" becomes "Gate failed (exit 2); discarded after confirm".
std::string discard_description(const run::PendingRecord& record) {
  if (record.description.find("changed") != std::string::npos) {
    return "Gate file changed during the run; discarded after confirm";
  }
  return record.description + "; discarded after confirm";
}

// A path that cannot be resolved, such as a removed folder, is compared as given.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The gate file as it was when the run began: its bytes, or no file.
Result<void> restore_gate_file(const fs::path& workdir, const std::string& snapshot) {
  if (snapshot.empty()) return with_context(run::remove_gate_file(workdir), "could not restore the quality gate file");
  return with_context(run::replace_gate_file(workdir, snapshot), "could not restore the quality gate file");
}

// Both refusals come before the reset, because the reset cannot be undone.
Result<run::GateRow> discard(run::GateStore& store, const run::PendingRecord& record, const fs::path& workdir) {
  if (canonical_or_given(workdir) != canonical_or_given(record.workdir)) {
    return fail("Discard is for a different worktree");
  }
  if (!unchanged_since(record, record.workdir)) {
    return fail("The worktree changed after the quality gate asked; review it again before discarding");
  }
  TRY(run::reset_kept(record.workdir, record.base_commit));
  // Must follow the reset, which would put a tracked gate file back to its committed content and
  // leave an untracked one as the turn left it.
  TRY(restore_gate_file(record.workdir, record.snapshot));
  run::GateRow row;
  // Takes over the question's id, so the row can be matched to the question it answers.
  row.id = record.id;
  row.thread_id = record.thread_id;
  row.project_root = record.project_root;
  row.command = record.command;
  row.commit = run::head_of(record.workdir).value_or(record.base_commit);
  row.exit_code = record.exit_code;
  row.passed = record.passed;
  row.duration_ms = record.duration_ms;
  row.status = GateStatus::Discard;
  row.description = one_line(discard_description(record));
  row.log_tail = record.log_tail;
  // Inserted before the question is deleted: if the insert fails, the question is still in the
  // ledger.
  TRY(store.insert(row));
  TRY(store.delete_pending(record.id));
  run::publish(row);
  return row;
}

}  // namespace

Result<FinishResult> finish_run(const std::string& thread_id, bool agent_ok, bool cancelled,
                                std::string_view log_tail) {
  // Holds its own copy, so removing the run below does not affect the decision. A second finish
  // for the same thread finds no run and is skipped, even if the first one failed.
  std::optional<ActiveRun> run = lookup_run(thread_id);
  if (!run) return skipped();
  // The run ends with this finish, whatever it decides.
  remove_run(thread_id);
  return decide(*run, agent_ok, cancelled, log_tail);
}

Result<std::optional<PendingDiscard>> pending_discard(const fs::path& workdir) {
  // Checked before opening, so merely asking creates no ledger in a folder that has none.
  if (!run::has_ledger(workdir)) return std::optional<PendingDiscard>();
  run::GateStore store = TRY(run::GateStore::open(workdir));
  std::optional<run::PendingRecord> latest = TRY(store.latest_pending());
  if (!latest) return std::optional<PendingDiscard>();
  return std::optional<PendingDiscard>(PendingDiscard{latest->id, latest->thread_id, latest->prompt});
}

Result<std::optional<run::GateRow>> confirm_discard(const fs::path& workdir, const std::string& pending_id,
                                                    bool confirmed) {
  run::GateStore store = TRY(run::GateStore::open(workdir));
  std::optional<run::PendingRecord> record = TRY(store.pending(pending_id));
  if (!record) return fail("Nothing is waiting to discard");
  // Declining needs no check of the worktree, since nothing in it is touched. An id already
  // answered either way was deleted and gets the error above.
  if (!confirmed) {
    TRY(store.delete_pending(pending_id));
    return std::optional<run::GateRow>();
  }
  return std::optional<run::GateRow>(TRY(discard(store, *record, workdir)));
}

// Absent values are written as null, so the front end finds the same keys whether the finish was
// skipped, recorded or asked.
void to_json(nlohmann::ordered_json& out, const FinishResult& result) {
  out = nlohmann::ordered_json::object();
  out["skipped"] = result.skipped;
  out["passed"] = result.passed;
  out["exitCode"] = result.exit_code ? nlohmann::ordered_json(*result.exit_code) : nlohmann::ordered_json(nullptr);
  out["durationMs"] = result.duration_ms;
  out["prompt"] = result.prompt ? nlohmann::ordered_json(*result.prompt) : nlohmann::ordered_json(nullptr);
  out["pendingId"] = result.pending_id ? nlohmann::ordered_json(*result.pending_id) : nlohmann::ordered_json(nullptr);
  out["row"] = result.row ? nlohmann::ordered_json(*result.row) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& out, const PendingDiscard& pending) {
  out = nlohmann::ordered_json::object();
  out["id"] = pending.id;
  out["threadId"] = pending.thread_id;
  out["prompt"] = pending.prompt;
}

}  // namespace corvandel::gate::decide
