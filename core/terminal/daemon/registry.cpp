/*
 * Holds the daemon's table of terminal sessions and decides which may start, resume, expire or be
 * forgotten, so that one native conversation does not get two writers. open() only lists the
 * stored records; restore() then fills the table in two passes, first the record heads and then
 * the saved output, while calls that need the full table wait. New sessions from create,
 * create_prepared and resume meet in create_locked, which checks ownership, makes room, stores the
 * record and hands the start to a launcher thread. create_mutex_ puts these decisions in sequence
 * and is taken before sessions_mutex_, which guards the table. Methods ending in _locked expect
 * create_mutex_ to be held, except held_places_locked, which expects sessions_mutex_.
 */
#include "core/terminal/daemon/registry.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/terminal/daemon/frames.h"

namespace corvandel::daemon {

namespace fs = std::filesystem;
using desktop_handoff::ProviderSessionBinding;
using desktop_handoff::ProviderSessionBindingSnapshot;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kInterruptedMessage =
    "Daemon stopped before this process exit was observed. Resume requires its exact recorded native session.";
// Used when an interrupted session has no recorded pid. There is then no process to look for, so
// both resume and forget refuse such a session.
constexpr const char* kOwnershipUnrecorded =
    "Daemon stopped before process ownership was recorded; exact resume is unavailable until the uncertain writer "
    "is resolved.";
constexpr const char* kIdentityUnconfirmed =
    "Exact native identity was not confirmed before the daemon stopped; automatic recovery is unavailable.";
constexpr const char* kBadDirectory = "session directory must be an existing absolute path";
constexpr const char* kNoBinding = "This session has no provider binding";

bool is_interrupted(const SessionState& state) {
  return std::holds_alternative<SessionState::Interrupted>(state.value);
}

// Only an exact origin carries a definite native session. Ownership checks start from one, and
// bindings without it are tried again at each refresh.
bool is_exact(const ProviderSessionBinding& binding) { return binding.origin.exact() != nullptr; }

Result<void> check_directory(const fs::path& cwd) {
  std::error_code ec;
  // The error code overload makes a missing or unreadable folder count as no directory instead of
  // throwing.
  if (!cwd.is_absolute() || !fs::is_directory(cwd, ec)) return fail(kBadDirectory);
  return {};
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// At the limit every place is held by a program that runs or may run:
// the message says which, and what the window can do about them.
std::string session_limit_message(std::size_t limit, const HeldPlaces& held) {
  std::vector<std::string> holders;
  if (held.in_tabs > 0) {
    holders.push_back(counted(held.in_tabs, "runs in an open terminal tab", "run in open terminal tabs"));
  }
  if (held.without_tab > 0) holders.push_back(counted(held.without_tab, "runs with no open tab", "run with no open tab"));
  if (held.uncertain > 0) {
    holders.push_back(counted(held.uncertain, "has ended but its process may still be running",
                              "have ended but their processes may still be running"));
  }
  std::string listed;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // Joins in plain English: with three holders the second gets ", " before it and the third "
    // and ", giving "a, b and c"; with two it is "a and b".
    if (i > 0) listed += i + 1 == holders.size() ? " and " : ", ";
    listed += holders[i];
  }
  return "daemon session limit reached (" + std::to_string(limit) + " sessions): " + listed +
         "; close the terminal tabs you no longer need in the Corvandel window";
}

// Why a session cannot be forgotten: its process runs or may still run.
std::optional<std::string_view> forget_refusal(const SessionInfo& info) {
  if (info.state.is_live()) return "Cannot forget a live managed session; stop it first";
  // Applies to ended sessions too, since an end on record does not prove that the process is gone.
  if (info.pid && Registry::pid_alive(*info.pid)) return "Cannot forget while its original process may still be running";
  if (!info.pid && is_interrupted(info.state)) {
    return "Cannot forget an interrupted launch whose process ownership is unknown";
  }
  // No value means the session may be forgotten; make_room and held_places_locked rely on the same
  // answer.
  return std::nullopt;
}

// Live, or ended in a way that cannot exclude a process still writing.
bool may_have_writer(const SessionInfo& info) {
  if (info.state.is_live()) return true;
  bool stopped = std::holds_alternative<SessionState::Stopped>(info.state.value);
  if (is_interrupted(info.state) && !info.pid) return true;
  // Narrower than forget_refusal: the pid is looked up only for stopped or interrupted sessions,
  // and other ended states count as having no writer.
  return (stopped || is_interrupted(info.state)) && info.pid && Registry::pid_alive(*info.pid);
}

// The monotonic instant at which a session that ended at `ended_at` (Unix
// seconds) ended, so that its expiry counts from its recorded end.
SteadyClock::time_point ended_clock_of(std::uint64_t ended_at) {
  SteadyClock::time_point now = SteadyClock::now();
  std::uint64_t current = unix_now();
  // If the wall clock was set back and the end now lies in the future, the age becomes 0 instead
  // of wrapping. With an end at 1000 and a current time of 1600 the result lies 600 seconds before
  // now.
  std::chrono::seconds ago(current > ended_at ? current - ended_at : 0);
  // The steady clock may have started later than the recorded end, for instance after a reboot.
  // Subtracting would then go before its epoch, so the retention time starts afresh from now.
  if (now.time_since_epoch() < ago) return now;
  return now - ago;
}

SessionState restored_state(const SessionState& stored) {
  // A session stored as live belonged to an earlier daemon run that never recorded its end, so it
  // comes back as interrupted. Ended states are kept as they are.
  if (stored.is_live()) return SessionState{SessionState::Interrupted{kInterruptedMessage}};
  return stored;
}


// Runs on a launcher thread after create_locked may already have returned, so a failed start has
// no caller to go to and is recorded in the session instead.
void run_launcher(const std::shared_ptr<Session>& session, terminal::PtyCommand command) {
  auto started = Session::start(session, std::move(command));
  if (!started) session->fail(started.error().full_message());
}

// Whether a restored session's record differs from the stored one. The
// output is left out of both: equal bounds (in "info") mean equal bytes.
bool record_changed(const SessionRecord& stored, const SessionRecord& restored) {
  auto before = session_record_json(stored);
  auto after = session_record_json(restored);
  // A record that cannot be turned into JSON counts as changed, which leads to a rewrite instead
  // of a missed one.
  return !before || !after || *before != *after;
}

}  // namespace

bool Registry::pid_alive(std::uint32_t pid) {
  // Numbers above the signed 32-bit range turn negative and are refused, because kill reads a
  // negative pid as a group of processes: 4294967295 would become -1 and address all it may
  // signal. Signal 0 delivers nothing.
  auto signed_pid = static_cast<std::int32_t>(pid);
  return signed_pid >= 0 && ::kill(signed_pid, 0) == 0;
}

Registry::Registry(Launcher launcher, std::uint64_t ring_capacity, std::optional<std::chrono::nanoseconds> retention)
    : retention_(retention),
      launcher_(std::move(launcher)),
      ring_capacity_(std::min(ring_capacity, kMaxRingCapacity)) {}

// --- restoring ----------------------------------------------------------------------

Result<std::shared_ptr<Registry>> Registry::open(const DaemonPaths& paths, Launcher launcher,
                                                 std::uint64_t ring_capacity,
                                                 std::optional<std::chrono::nanoseconds> retention) {
  // Failing to open the store or to list it fails the whole open. Reading the records is left to
  // restore(), so a bad one cannot do that.
  auto store = std::make_shared<const RecordStore>(TRY(RecordStore::open(paths)));
  RecordListing listing = TRY(store->list());
  std::shared_ptr<Registry> registry(new Registry(std::move(launcher), ring_capacity, retention));
  registry->store_ = std::move(store);
  registry->listed_ = std::move(listing.files);
  return registry;
}

// Does its work once; a second call returns immediately without waiting for the first. It must not
// call get() or anything else that waits in await_restored before mark_restored(), as it would
// wait for itself.
void Registry::restore() {
  {
    std::lock_guard lock(restored_mutex_);
    if (restore_claimed_) return;
    restore_claimed_ = true;
  }
  std::vector<fs::path> files = std::move(listed_);
  std::stop_token stopping = stopping_.get_token();
  std::vector<AwaitingOutput> awaiting;
  if (!stopping.stop_requested()) {
    (void)store_->read_each_head(files, [&](RecordHead head) {
      // Only sessions whose head was restored go on to the second pass; refused and duplicate
      // records drop out here.
      if (auto restored = restore_or_set_aside(std::move(head))) awaiting.push_back(std::move(*restored));
      return !stopping.stop_requested();
    });
  }
  // From here list() can show the restored sessions, although their output has not been read yet.
  mark_listed();
  std::vector<std::shared_ptr<Session>> changed;
  for (AwaitingOutput& next : awaiting) {
    if (stopping.stop_requested()) break;
    // A session whose output could not be read has been taken out of the table by now, so its
    // record must not be written again.
    if (restore_output_or_set_aside(next) && next.changed) changed.push_back(next.session);
  }
  // Reached after a stop request as well, since callers blocked in await_restored would otherwise
  // never wake.
  mark_restored();
  // The records the restore changed are written last, so that no request
  // waits for them; a session writes its own record one write at a time.
  for (const auto& session : changed) {
    if (stopping.stop_requested()) break;
    session->persist_best_effort();
  }
}

void Registry::mark_listed() {
  {
    // The flag changes under the mutex so that a waiter cannot miss it between its check and its
    // sleep; the notice follows after release, so woken threads do not run into a held lock.
    std::lock_guard lock(restored_mutex_);
    listed_ready_ = true;
  }
  restored_changed_.notify_all();
}

void Registry::mark_restored() {
  {
    std::lock_guard lock(restored_mutex_);
    // Sets the earlier stage too, because terminate_all may come here without mark_listed ever
    // having run.
    listed_ready_ = true;
    restored_ = true;
  }
  restored_changed_.notify_all();
}

void Registry::await_restored() const {
  std::unique_lock lock(restored_mutex_);
  restored_changed_.wait(lock, [&] { return restored_; });
}

bool Registry::await_listed() const {
  std::unique_lock lock(restored_mutex_);
  restored_changed_.wait(lock, [&] { return listed_ready_; });
  // Tells whether the outputs are back as well; list() skips its refresh and expiry while they are
  // not.
  return restored_;
}

void Registry::set_aside_reported(const std::string& id, Error problem) {
  // One bad record must not keep every terminal from opening: move it out
  // of the way of later starts and keep the others.
  problem = std::move(problem).context("could not restore daemon session record");
  auto moved = store_->set_aside(id);
  print_daemon_line(problem.full_message() + (moved ? "; set aside as " + moved->string()
                                         : "; it could not be set aside: " + moved.error().full_message()));
}

std::optional<Registry::AwaitingOutput> Registry::restore_or_set_aside(RecordHead head) {
  // Copied first, because the head is moved into restore_record and the id is still needed to set
  // a failed record aside.
  std::string id = head.record.info.id;
  {
    std::lock_guard table_lock(sessions_mutex_);
    // The first record with an id wins, and a later one is neither restored nor moved. The lock
    // may be released before restore_record inserts, because creation waits for the restore and
    // nothing else adds sessions meanwhile.
    if (sessions_.count(id) != 0) {
      print_daemon_line("duplicate daemon session record " + id + " left alone");
      return std::nullopt;
    }
  }
  auto restored = restore_record(std::move(head));
  if (restored) return std::move(*restored);
  set_aside_reported(id, std::move(restored).error());
  return std::nullopt;
}

Result<Registry::AwaitingOutput> Registry::restore_record(RecordHead head) {
  SessionRecord& record = head.record;
  std::optional<ProviderSessionBinding> binding;
  // Converts a copy, because the stored binding is still needed for the comparison in
  // record_changed.
  if (record.binding) binding = TRY(ProviderSessionBindingSnapshot(*record.binding).into_binding());

  auto implied = session::native(binding);
  const auto& stored = record.info.native_session;
  // Either both identities are absent or both are present and name the same session; one without
  // the other fails the record.
  bool identities_agree = implied ? stored && implied->same_session(*stored) : !stored;
  if (!identities_agree) return fail("stored native session identity does not match its binding");

  if (binding) {
    const auto& agent = record.description.target.agent_name();
    if (!agent || binding->agent != *agent || !util::same_path(binding->cwd, record.description.cwd)) {
      return fail("stored provider does not match its session");
    }
  }
  const std::uint64_t first_seq = record.info.first_seq, next_seq = record.info.next_seq;
  // With first_seq 100 and next_seq 350 the output must have 250 bytes. The order of the two is
  // tested first because the unsigned subtraction would wrap. Without a known byte count this
  // check is skipped.
  if (head.output_bytes && (next_seq < first_seq || next_seq - first_seq != *head.output_bytes)) {
    return fail("stored replay range is invalid");
  }

  auto session =
      Session::managed(record.info.id, record.description, ring_capacity_, std::move(binding), store_, records_due_);
  session->set_created_at(record.info.created_at);
  session->with_output([&](session::Output& output) {
    // The bounds stand in for the output until restore_output puts the ring in place and clears
    // them.
    output.awaiting_output = session::Output::StoredBounds{first_seq, next_seq};
    output.pid = record.info.pid;
    output.state = restored_state(record.info.state);
    // A session that was live when the last daemon stopped has no recorded end, so the time of the
    // restore is taken. ended_clock is derived from this value and has to follow it.
    output.ended_at = record.ended_at.value_or(unix_now());
    output.ended_clock = ended_clock_of(*output.ended_at);
    output.last_limit = record.info.last_limit;
    output.recovery_error = record.info.recovery_error;
    if (is_interrupted(output.state) && !output.pid) output.recovery_error = kOwnershipUnrecorded;
    // An identity that was not exact is given up here, so later refreshes cannot settle on a
    // conversation by guesswork. This comes last, so its message replaces the one about ownership
    // when both apply.
    if (output.provider && !is_exact(*output.provider)) {
      output.provider->origin = desktop_handoff::Origin{desktop_handoff::Origin::Untracked{kIdentityUnconfirmed}};
      output.recovery_error = kIdentityUnconfirmed;
    }
  });
  // A restart rewrites only what it changed: an interrupted session, a
  // binding whose identity is no longer confirmed, a missing end.
  std::string whole_output = std::exchange(record.output, {});
  // Compared while the output is moved out, so the bytes are not part of it. They go back right
  // after, because the head travels on to read_output.
  bool changed = record_changed(record, session->record_without_output());
  record.output = std::move(whole_output);
  {
    std::lock_guard table_lock(sessions_mutex_);
    // From this point the session is in the table without its output; restore_output_or_set_aside
    // takes it out again if reading fails.
    sessions_.emplace(session->id(), session);
  }
  return AwaitingOutput{std::move(session), std::move(head), changed};
}

bool Registry::restore_output_or_set_aside(AwaitingOutput& awaiting) {
  auto restored = restore_output(awaiting);
  if (restored) return true;
  {
    // Erased before the record is moved, so that no lookup finds a session whose record is gone. A
    // list() caller may still hold the shared pointer, which keeps the object valid.
    std::lock_guard table_lock(sessions_mutex_);
    sessions_.erase(awaiting.session->id());
  }
  set_aside_reported(awaiting.session->id(), std::move(restored).error());
  return false;
}

Result<void> Registry::restore_output(AwaitingOutput& awaiting) {
  const SessionInfo& stored = awaiting.head.record.info;
  std::string text = TRY(store_->read_output(awaiting.head));
  // The ring is built completely before the session is touched, so a failure leaves the stored
  // bounds in place.
  OutputRing ring = TRY(OutputRing::restore(ring_capacity_, stored.first_seq, stored.next_seq, text));
  awaiting.session->with_output([&](session::Output& output) {
    output.ring = std::move(ring);
    output.awaiting_output.reset();
  });
  return {};
}

// --- creating -----------------------------------------------------------------------

void Registry::wait_for_previous(std::uint32_t pid) const {
  if (static_cast<std::int32_t>(pid) < 0) return;
  // Not a child of ours: its end can only be looked for.
  auto deadline = SteadyClock::now() + kAfterPidWait;
  std::stop_token stopping = stopping_.get_token();
  // Reaching the deadline is not reported from here; create() looks at the pid once more and
  // refuses if it is still there.
  while (SteadyClock::now() < deadline && pid_alive(pid)) {
    // A shutdown ends the wait early instead of holding it up for the rest of kAfterPidWait.
    if (util::sleep_unless_stopped(stopping, kAfterPidPoll)) return;
  }
}

Result<SessionInfo> Registry::create(SessionSpec session_spec) {
  await_restored();
  TRY(check_directory(session_spec.cwd));
  if (session_spec.after_pid) {
    // Waits before create_mutex_ is taken, so other creations, refreshes and forgets can go on
    // meanwhile.
    wait_for_previous(*session_spec.after_pid);
    if (static_cast<std::int32_t>(*session_spec.after_pid) >= 0 && pid_alive(*session_spec.after_pid)) {
      return fail("Previous session process is still running; refusing to start a duplicate writer");
    }
  }
  std::lock_guard create_lock(create_mutex_);
  // Refreshed first, so that identities which have become exact since the last refresh count in
  // the ownership check of create_locked.
  refresh_bindings_locked();
  terminal::TerminalLaunch launch = TRY(launcher_(session_spec));
  return create_locked(std::move(session_spec), std::move(launch));
}

Result<SessionInfo> Registry::create_prepared(SessionSpec session_spec, PreparedSessionLaunch prepared) {
  await_restored();
  TRY(check_directory(session_spec.cwd));
  if (session_spec.after_pid) return fail("Prepared launches must be daemon-owned from the beginning");
  // Done before taking the lock: it works only on the arguments and can refuse a bad launch
  // without holding up others.
  terminal::TerminalLaunch launch = TRY(std::move(prepared).into_launch(session_spec));
  std::lock_guard create_lock(create_mutex_);
  refresh_bindings_locked();
  return create_locked(std::move(session_spec), std::move(launch));
}

// Does not revive the old session but starts a new one, with a new id, on the same native
// conversation. The checks under create_mutex_ stay valid until create_locked is done, so two
// resumes of one session cannot both pass them.
Result<SessionInfo> Registry::resume(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  await_restored();
  std::lock_guard create_lock(create_mutex_);
  std::shared_ptr<Session> ended = TRY(get(id));
  SessionInfo info = ended->info();
  if (info.state.is_live()) return fail("Session is still running; attach to it instead");
  if (is_interrupted(info.state) && !info.pid) {
    return fail(
        "Recovery unavailable: daemon stopped before process ownership was recorded; cannot exclude a surviving "
        "writer");
  }
  // A process that outlived its daemon could still be writing to the conversation, so a pid that
  // still answers blocks the resume.
  if (info.pid && pid_alive(*info.pid)) {
    return fail("Previous native process may still be running; recovery cannot start a duplicate writer");
  }
  if (!info.native_session) {
    return fail("Recovery unavailable: no exact native session was recorded; refusing latest-session fallback");
  }
  auto binding = ended->provider();
  if (!binding) return fail("Recovery unavailable: provider binding was not recorded");

  const workflows::NativeTaskSession& native = *info.native_session;
  terminal::TerminalLaunch launch = TRY(native.prepare_resume(info.cwd, native.agent, binding->install));
  SessionSpec session_spec{info.target, info.cwd, cols, rows, /*fresh=*/false, /*after_pid=*/std::nullopt};
  // The folder was valid when the session was created but may have been removed since.
  TRY(check_directory(session_spec.cwd));
  return create_locked(std::move(session_spec), std::move(launch));
}

Result<SessionInfo> Registry::create_locked(SessionSpec session_spec, terminal::TerminalLaunch launch) {
  // terminate_all sets this flag while holding create_mutex_. A creation is therefore either
  // finished and in the table to be terminated, or refused here.
  if (shutting_down_.load(std::memory_order_acquire)) return fail("daemon is shutting down");
  // Expired sessions go first, so that make_room need not give up one that is still within its
  // retention.
  reap_expired();
  if (launch.provider && is_exact(*launch.provider)) {
    std::vector<ProviderSessionBinding> others = peers();
    // Resolved against the bindings already in the table, then checked for another writer. No id
    // is left out of that check, as the new session is not in the table yet.
    launch.provider = TRY(launch.provider->resolve(others));
    TRY(ensure_unclaimed(*launch.provider, std::nullopt));
  }

  TRY(make_room());
  std::shared_ptr<Session> session;
  {
    std::lock_guard table_lock(sessions_mutex_);
    // make_room succeeds even if it found nothing to forget, so the limit is enforced here, under
    // the lock that also covers the insertion.
    if (sessions_.size() >= kMaxSessions) return fail(session_limit_message(kMaxSessions, held_places_locked()));
    session = Session::managed(util::new_uuid_v4(), std::move(session_spec), ring_capacity_, std::move(launch.provider),
                               store_, records_due_);
    session->set_creation_number(++sessions_created_);
    // Stored before it enters the table: if the write fails, no session without a record is left
    // behind and no program has been started.
    TRY(session->persist());
    sessions_.emplace(session->id(), session);
  }
  // The program starts on another thread, so the returned info may describe a session that has no
  // process yet.
  TRY(start_launcher(session, std::move(launch.command)));
  return session->info();
}

Result<void> Registry::start_launcher(const std::shared_ptr<Session>& session, terminal::PtyCommand command) {
  // The thread's function shares ownership of the session, so the object outlives its removal from
  // the table while a start is under way.
  auto started = launchers_.start("corvandel-launch-" + session->id(),
                                  [session, command = std::move(command)]() mutable {
                                    run_launcher(session, std::move(command));
                                  });
  if (!started) {
    // The session is in the table already; end it rather than leave it
    // pending for ever.
    std::string message = started.error().full_message();
    session->fail(message);
    return fail(message);
  }
  return {};
}

// --- ownership -------------------------------------------------------------------

Result<void> Registry::ensure_unclaimed(const ProviderSessionBinding& binding,
                                        std::optional<std::string_view> left_out) const {
  const auto* exact = binding.origin.exact();
  // Without an exact identity there is nothing definite to compare, so the binding passes.
  if (exact == nullptr) return {};
  std::lock_guard table_lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    // resolve_locked leaves out the session it is resolving, which would otherwise be refused
    // because of itself.
    if (left_out && id == *left_out) continue;
    // Sessions that have surely ended do not block, or no finished conversation could ever be
    // resumed.
    if (!may_have_writer(session->info())) continue;
    auto other = session->provider();
    if (!other || other->agent != binding.agent) continue;
    // A binding that is not exact blocks too if it might turn out to own this conversation: doubt
    // counts as a claim.
    if (other->possibly_owns_native(exact->session)) {
      return fail("Native conversation " + exact->session.id + " already has or may have a managed writer in session " +
                  id + "; attach to it, or resolve/stop the existing session before resuming");
    }
  }
  return {};
}

// Ended sessions contribute their bindings as well, and in resolve_locked the list includes that
// of the session being resolved.
std::vector<ProviderSessionBinding> Registry::peers() const {
  std::lock_guard table_lock(sessions_mutex_);
  std::vector<ProviderSessionBinding> bindings;
  for (const auto& [id, session] : sessions_) {
    if (auto binding = session->provider()) bindings.push_back(std::move(*binding));
  }
  return bindings;
}

// Copies the pointers so that callers can do slow work on the sessions without holding the table
// lock. One erased meanwhile stays valid but is no longer in the table.
std::vector<std::shared_ptr<Session>> Registry::snapshot_sessions() const {
  std::lock_guard table_lock(sessions_mutex_);
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

// --- bindings -------------------------------------------------------------------------

Result<ProviderSessionBinding> Registry::resolve_locked(const std::shared_ptr<Session>& session) {
  auto binding = session->provider();
  if (!binding) return fail(kNoBinding);
  if (!is_exact(*binding) && is_interrupted(session->info().state)) {
    return fail("Recovery unavailable: this interrupted session has no confirmed exact native identity");
  }
  std::vector<ProviderSessionBinding> all = peers();
  auto resolved = binding->resolve(all);
  if (!resolved) {
    // Kept in the session as well, because refresh_bindings_locked drops the returned error and it
    // would otherwise be lost.
    session->recovery_error(resolved.error().full_message());
    return resolved;
  }
  // The claim is checked before the binding is stored, so a conversation that another session
  // holds is never recorded here. create_mutex_ keeps a new claim from slipping in between.
  TRY(ensure_unclaimed(*resolved, session->id()));
  TRY(session->set_provider(*resolved));
  return resolved;
}

Result<ProviderSessionBinding> Registry::resolve_binding(std::string_view id) {
  await_restored();
  std::lock_guard create_lock(create_mutex_);
  std::shared_ptr<Session> session = TRY(get(id));
  return resolve_locked(session);
}

Result<ProviderSessionBinding> Registry::binding(std::string_view id) const {
  // Returns the binding as it stands, without resolving it and without create_mutex_;
  // resolve_binding is the one that tries for an exact identity.
  std::shared_ptr<Session> session = TRY(get(id));
  auto binding = session->provider();
  if (!binding) return fail(kNoBinding);
  return std::move(*binding);
}

void Registry::refresh_bindings() {
  await_restored();
  std::lock_guard create_lock(create_mutex_);
  refresh_bindings_locked();
}

bool Registry::await_refresh(const std::stop_token& token, std::chrono::milliseconds interval) {
  (void)records_due_->wait(token, interval);
  // Only a stop request gives true, whatever ended the wait.
  return token.stop_requested();
}

void Registry::refresh_bindings_locked() {
  for (const auto& session : snapshot_sessions()) {
    // Applies to all sessions, also those without a binding, so the regular refresh is also what
    // writes records that have become due.
    session->persist_if_due();

    auto binding = session->provider();
    // Exact bindings need no more work and interrupted ones would be refused. A failure for one
    // session does not keep the rest from being tried.
    if (binding && !is_exact(*binding) && !is_interrupted(session->info().state)) {
      (void)resolve_locked(session);
    }
  }
}

// --- forgetting and expiry ---------------------------------------------------------------

Result<void> Registry::forget(std::string_view id) {
  await_restored();
  std::lock_guard create_lock(create_mutex_);
  std::shared_ptr<Session> session = TRY(get(id));
  const SessionInfo info = session->info();
  if (auto refused = forget_refusal(info)) return fail(std::string(*refused));
  return forget_locked(session);
}

Result<void> Registry::forget_locked(const std::shared_ptr<Session>& session) {
  // Once the session is gone, peers() no longer lists its binding. Sessions whose own identity is
  // still open are therefore told to exclude it beforehand.
  if (auto forgotten = session->provider()) {
    std::lock_guard table_lock(sessions_mutex_);
    for (const auto& [other_id, other] : sessions_) {
      if (other == session) continue;
      auto peer = other->provider();
      if (!peer || is_exact(*peer)) continue;
      peer->exclude_forgotten_peer(*forgotten);
      // A failure here ends the forgetting while the session and its record still exist; peers
      // updated before it keep their change.
      TRY(other->set_provider(std::move(*peer)));
    }
  }
  // The record goes before the table entry, so a failed deletion leaves the session visible and
  // the call can be repeated.
  TRY(session->forget());
  std::lock_guard table_lock(sessions_mutex_);
  sessions_.erase(session->id());
  return {};
}

Result<void> Registry::make_room() {
  std::shared_ptr<Session> first_ended;
  std::tuple<std::uint64_t, std::uint64_t, std::string> first_key;
  {
    std::lock_guard table_lock(sessions_mutex_);
    if (sessions_.size() < kMaxSessions) return {};
    for (const auto& [id, session] : sessions_) {
      // An ended session that is still attached is passed over, as someone may be looking at its
      // output.
      if (forget_refusal(session->info()) || session->attached()) continue;
      // Unix seconds, kept across restarts, unlike the monotonic instant.
      auto ended_at = session->with_output([](const session::Output& output) { return output.ended_at; });
      // The smallest key goes first: the earliest end, then the earliest creation, then the id, so
      // (100, 50, "b") goes before (100, 60, "a"). A session without a recorded end gets the
      // largest number and goes last.
      auto key = std::tuple(ended_at.value_or(std::numeric_limits<std::uint64_t>::max()), session->created_at(), id);
      if (!first_ended || key < first_key) {
        first_ended = session;
        first_key = std::move(key);
      }
    }
  }
  // Finding nothing is no error here; create_locked then meets the full table and explains what
  // holds the places.
  if (!first_ended) return {};
  return with_context(forget_locked(first_ended), "could not free a daemon session place");
}

HeldPlaces Registry::held_places_locked() const {
  HeldPlaces held;
  for (const auto& [id, session] : sessions_) {
    const SessionInfo info = session->info();
    if (!info.state.is_live()) {
      // An ended session that could be forgotten appears in none of the three counts, as it does
      // not hold its place for a process.
      if (forget_refusal(info)) ++held.uncertain;
    } else if (session->attached()) {
      ++held.in_tabs;
    } else {
      ++held.without_tab;
    }
  }
  return held;
}

void Registry::reap_expired() {
  // Without a retention time nothing expires, and ended sessions leave only through forget or
  // make_room.
  if (!retention_) return;
  std::lock_guard table_lock(sessions_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& session = *it->second;
    bool expired = session.with_output([&](session::Output& output) {
      // A session with a binding (and so any native session) stays.
      return !output.provider && !is_interrupted(output.state) && output.ended_clock && SteadyClock::now() - *output.ended_clock >= *retention_;
    });
    if (!expired) {
      ++it;
      continue;
    }
    if (auto forgotten = session.forget(); !forgotten) {
      // The entry stays because its record is still on disk and would return at the next start.
      // The next call tries again.
      session.recovery_error("Could not expire session record: " + forgotten.error().full_message());
      ++it;
      continue;
    }
    // erase returns the following entry, which is why the loop advances by hand in the other
    // branches.
    it = sessions_.erase(it);
  }
}

// --- listing and lookup ----------------------------------------------------------------------

std::vector<SessionInfo> Registry::list() {
  // Until the outputs are back, a refresh could write a record without its
  // output and an expiry could delete one being read.
  if (await_listed()) {
    {
      // Held only for the refresh; reap_expired takes the table lock itself and does not need this
      // one.
      std::lock_guard create_lock(create_mutex_);
      refresh_bindings_locked();
    }
    reap_expired();
  }
  std::vector<std::shared_ptr<Session>> sessions = snapshot_sessions();
  // Creation order: whole seconds first, then the order of creation within
  // this daemon's life; the id only for restored sessions of one second.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return std::tuple(a->created_at(), a->creation_number(), std::string_view(a->id())) <
           std::tuple(b->created_at(), b->creation_number(), std::string_view(b->id()));
  });
  std::vector<SessionInfo> infos;
  infos.reserve(sessions.size());
  // Read after sorting and without the table lock, so each entry shows its session's state at that
  // moment, not one common instant.
  for (const auto& session : sessions) infos.push_back(session->info());
  return infos;
}

Result<std::shared_ptr<Session>> Registry::get(std::string_view id) const {
  // Waits for the restore, or a session whose record has not been read yet would be reported as
  // unknown.
  await_restored();
  std::lock_guard table_lock(sessions_mutex_);
  auto found = sessions_.find(id);
  // Sent as a typed DaemonError, so callers can tell an unknown id from other failures without
  // comparing text.
  if (found == sessions_.end()) return fail(DaemonError::unknown_session(std::string(id)).to_error());
  return found->second;
}

// --- shutdown ---------------------------------------------------------------------------------

void Registry::terminate_all() {
  // Comes first because it shortens the waits below: it interrupts a running restore and also a
  // creation waiting for an earlier process.
  stopping_.request_stop();
  // A restore that never began (its thread could not start) never will.
  bool never_began;
  {
    std::lock_guard lock(restored_mutex_);
    // Claiming the restore here makes a late restore() return at once. If it was claimed already,
    // that call runs mark_restored itself.
    never_began = !std::exchange(restore_claimed_, true);
  }
  if (never_began) mark_restored();
  await_restored();
  {
    std::lock_guard create_lock(create_mutex_);
    // Set under create_mutex_ before the sessions are collected, so no creation can add one after
    // the snapshot and escape termination.
    shutting_down_.store(true, std::memory_order_release);
    for (const auto& session : snapshot_sessions()) session->terminate();
  }
  // Joined after the lock is released and the sessions have been told to end.
  launchers_.stop_and_join();
}

namespace registry {

// Serves create() only: resume prepares its launch from the recorded native session, and
// create_prepared receives a finished one.
Launcher default_launcher() {
  return [](const SessionSpec& session_spec) -> Result<terminal::TerminalLaunch> {
    if (session_spec.fresh) return terminal::TerminalLaunch::prepare_fresh(session_spec.target, session_spec.cwd);
    return terminal::TerminalLaunch::prepare(session_spec.target, session_spec.cwd);
  };
}

}  // namespace registry
}  // namespace corvandel::daemon
