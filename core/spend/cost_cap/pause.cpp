// Pausing a process that went over a cap, the pause records, and resuming.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/spend/cost_cap/cost_cap.h"
#include "core/spend/cost_cap/cost_cap_internal.h"
#include "core/spend/cost_cap/process_table.h"
#include "core/spend/cost_cap/state_files.h"

namespace corvandel::cost_cap {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Stops a process that went over a cap, records which process it was, and later continues it once
// it proves to be the same one. enforce_and_track runs the pause action, then stores the owner,
// command and time that the probe supplies. resume_session compares that record with a fresh probe
// before it signals. Changes to the records read the whole list, edit it and write it back under a
// StateLock; read_paused and write_paused take no lock themselves.
Error resume_error(ResumeError error) { return Error::with_cause(error, std::string(message(error))); }

// Every field is required, and one bad record makes read_paused return an empty list.
Result<PausedSession> read_paused_session(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct PausedSession"));
  PausedSession paused;
  paused.session_id = TRY(r.required<std::string>("session_id"));
  paused.pid = TRY(r.required<std::uint32_t>("pid"));
  paused.uid = TRY(r.required<std::uint32_t>("uid"));
  paused.command = TRY(r.required<std::string>("command"));
  paused.paused_at = TRY(r.required<std::uint64_t>("paused_at"));
  return paused;
}

// The keys must stay the same as those read_paused_session requires.
ordered_json paused_json(const PausedSession& paused) {
  return {{"session_id", paused.session_id},
          {"pid", paused.pid},
          {"uid", paused.uid},
          {"command", paused.command},
          {"paused_at", paused.paused_at}};
}

std::uint64_t pause_time() {
  std::int64_t now = util::now_unix_secs();
  // A clock before 1970 gives 0; the cast alone would turn -1 into 18446744073709551615.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The command name as `ps` prints it: its words joined by single blanks.
std::optional<std::string> command_words(std::string_view raw) {
  std::string text = util::lossy_utf8(raw);
  std::string joined;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    // next_code_point moves i forward, so start to i covers the whole character, which may be
    // several bytes. The text " a \t b " becomes "a b".
    if (util::is_unicode_whitespace(util::next_code_point(text, i))) {
      in_word = false;
      continue;
    }
    if (!in_word && !joined.empty()) joined += ' ';
    in_word = true;
    joined.append(text, start, i - start);
  }
  // A blank name counts as unknown, and record_pause_with then stores nothing.
  if (joined.empty()) return std::nullopt;
  return joined;
}

bool is_os_error(const Error& error, int code) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code == code;
}
bool is_no_such_process(const Error& error) { return is_os_error(error, ESRCH); }

Result<void> signal_one(std::uint32_t pid, int signo) {
  // Checked before the cast: 4294967295 would become -1, which kill(2) takes as every process it
  // may signal.
  if (!process_table::names_one_process(pid)) return fail(Error::os(ESRCH));
  if (::kill(static_cast<pid_t>(pid), signo) != 0) return fail(Error::last_os());
  return {};
}

std::optional<size_t> find_record(const std::vector<PausedSession>& paused, std::string_view session_id) {
  for (size_t i = 0; i < paused.size(); ++i) {
    if (paused[i].session_id == session_id) return i;
  }
  return std::nullopt;
}

// Whether the live process is the one the record names: the same owner
// (and that owner is us: a record in a project folder may have been put
// there by anyone), the same command, and started before the pause.
Result<void> check_identity(const PausedSession& record, const ProcessProbe& probe) {
  // An unknown owner counts as a mismatch. Because the owner must also be the caller, even root is
  // refused for another user's process.
  if (!probe.uid || *probe.uid != record.uid || *probe.uid != ::geteuid()) {
    return fail(resume_error(ResumeError::OwnerMismatch));
  }
  if (!probe.command || *probe.command != record.command) return fail(resume_error(ResumeError::IdentityMismatch));
  // The start time reads a little early, never late, so a process that
  // seems to start after the pause second is certainly a later one.
  if (probe.started_at) {
    // Compared in whole seconds: with a pause at 100, a start at 100.9 floors to 100 and passes,
    // while 101.0 is refused.
    auto started = std::chrono::floor<std::chrono::seconds>(probe.started_at->time_since_epoch()).count();
    if (started > static_cast<std::int64_t>(record.paused_at)) return fail(resume_error(ResumeError::IdentityMismatch));
  }
  return {};
}

// The caller must hold the StateLock, and index must come from this same list.
Result<void> remove_record(const fs::path& base, std::vector<PausedSession> paused, size_t index) {
  paused.erase(paused.begin() + static_cast<std::ptrdiff_t>(index));
  return write_paused(base, paused);
}

// record_pause_with the probe of the process table.
Result<void> record_pause(const fs::path& base, std::string_view session_id, std::uint32_t pid) {
  return record_pause_with(base, session_id, pid, inspect_process);
}

}  // namespace

std::string_view message(ResumeError error) {
  switch (error) {
    case ResumeError::NotPaused:
      return "no cost-cap pause is recorded for this session";
    case ResumeError::ProcessGone:
      return "the paused process no longer exists";
    case ResumeError::OwnerMismatch:
      return "the process at that pid belongs to a different user; refusing to resume it";
    case ResumeError::IdentityMismatch:
      return "the process at that pid does not match what was paused (its pid was likely reused); refusing to "
             "resume it";
    case ResumeError::NotStopped:
      return "that session is not currently paused (already resumed, or something else is running)";
  }
  return "";
}

std::optional<std::string> enforce_and_track(const fs::path& base, std::string_view session_id,
                                             const std::optional<PauseEvent>& event, std::uint32_t pid,
                                             const PauseAction& pause) {
  if (!event) return std::nullopt;
  // The record is written only after the action succeeds, so a failed pause leaves none behind;
  // the user still gets the message, with the reason.
  auto paused = pause(pid);
  if (!paused) {
    return event->message() + " (could not deliver the pause signal: " + paused.error().full_message() + ")";
  }
  (void)record_pause(base, session_id, pid);  // the process is paused either way
  return event->message() + " " + std::string(kPausedNotice);
}

ProcessProbe inspect_process(std::uint32_t pid) {
  ProcessProbe probe;
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  auto alive = signal_one(pid, 0);
  // EPERM means the process exists but may not be signalled, so it still counts as alive.
  if (!alive && !is_os_error(alive.error(), EPERM)) return probe;
  probe.alive = true;
  auto facts = process_table::read(pid);
  // Alive but without facts: record_pause_with then stores nothing, and check_identity reports
  // OwnerMismatch.
  if (!facts) return probe;
  probe.stopped = facts->state.find('T') != std::string::npos;
  probe.uid = facts->effective_uid;
  probe.command = command_words(facts->command);
  probe.started_at = facts->started_at;
  return probe;
}

Result<void> record_pause_with(const fs::path& base, std::string_view session_id, std::uint32_t pid,
                               const std::function<ProcessProbe(std::uint32_t)>& probe) {
  ProcessProbe process = probe(pid);
  // Success without a record: resume_session could not check the identity later, and kPausedNotice
  // names kill -CONT for this case.
  if (!process.uid || !process.command) return {};
  state_files::StateLock lock(base);
  std::vector<PausedSession> paused = read_paused(base);
  // A new pause replaces the session's earlier record, leaving one per session.
  std::erase_if(paused, [&](const PausedSession& p) { return p.session_id == session_id; });
  paused.push_back(PausedSession{std::string(session_id), pid, *process.uid, *process.command, pause_time()});
  return write_paused(base, paused);
}

// A caller that writes the list back must hold the StateLock from before this read, or another
// process's change is lost.
std::vector<PausedSession> read_paused(const fs::path& base) {
  auto text = state_files::read_state(base, state_files::kPausedName);
  if (!text) return {};
  auto document = util::parse_strict(*text);
  if (!document) return {};
  auto paused = util::read_json_array(*document, read_paused_session);
  if (!paused) return {};
  return std::move(*paused);
}

Result<void> write_paused(const fs::path& base, const std::vector<PausedSession>& paused) {
  ordered_json list = ordered_json::array();
  for (const PausedSession& p : paused) list.push_back(paused_json(p));
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  fs::path path = state_files::paused_path(base);
  TRY_CONTEXT(state_files::write_state(base, state_files::kPausedName, text), "write " + util::path_text(path));
  return {};
}

// Goes by id alone; resume_session signals through its pinned descriptor instead.
Result<void> send_sigcont(std::uint32_t pid) { return signal_one(pid, SIGCONT); }
Result<void> send_sigstop(std::uint32_t pid) { return signal_one(pid, SIGSTOP); }

Result<void> resume_session(const fs::path& base, std::string_view session_id) {
  // Held to the end, so two resumes of one session cannot both act on the same record.
  state_files::StateLock lock(base);
  std::vector<PausedSession> paused = read_paused(base);
  std::optional<size_t> index = find_record(paused, session_id);
  if (!index) return fail(resume_error(ResumeError::NotPaused));
  const PausedSession record = paused[*index];

  // Pinned before it is looked at: if the id is reused after the checks,
  // SIGCONT fails instead of reaching the newcomer.
  auto pinned = process_table::Pinned::open(record.pid);
  // Only ESRCH means the process is gone. Other failures return here and keep the record.
  if (!pinned && !is_no_such_process(pinned.error())) return fail(std::move(pinned).error());
  ProcessProbe probe = pinned ? inspect_process(record.pid) : ProcessProbe{};
  if (!probe.alive) {
    // Drops the stale record, so a second attempt reports NotPaused. If the write fails, that
    // error is returned instead of ProcessGone.
    TRY(remove_record(base, std::move(paused), *index));
    return fail(resume_error(ResumeError::ProcessGone));
  }
  // A mismatch leaves the record in place, as does NotStopped below.
  TRY(check_identity(record, probe));
  if (!probe.stopped) return fail(resume_error(ResumeError::NotStopped));

  // pinned holds a value here, since without one the probe is not alive and the function has
  // returned. The record goes only after the signal succeeds, so a failed resume can be tried
  // again.
  TRY_CONTEXT(pinned->signal(SIGCONT), "could not deliver SIGCONT");
  // An error from here means the records were not updated, though the process has already been
  // continued.
  return remove_record(base, std::move(paused), *index);
}

}  // namespace corvandel::cost_cap
