/*
 * Runs one program in a pseudo terminal and carries its output to a ring buffer, to the attached
 * subscribers and to a saved record. start() launches the program and a reader thread; that thread
 * feeds append() until the output ends, then finish() settles the state and tells the subscribers.
 * terminate() can end the session from another thread at any point. output_mutex_ guards the
 * shared output state and is taken last: after process_mutex_ or persist_mutex_, never before
 * them. Methods ending in _locked expect the caller to hold it.
 */
#include "core/terminal/daemon/session.h"
#include "core/work/workflows/native_runs.h"

#include <algorithm>
#include <cstdio>

#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/terminal/daemon/daemon_files.h"
#include "core/spend/limit_history/limit_history.h"

namespace corvandel::daemon {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Shortest time between two saves caused by output alone; changes of state are saved at once.
constexpr auto kPersistInterval = 1s;

bool is_stopped(const SessionState& state) { return std::holds_alternative<SessionState::Stopped>(state.value); }

bool is_running(const SessionState& state) { return std::holds_alternative<SessionState::Running>(state.value); }

// Counts code points rather than bytes, so the cut never falls inside a character: the first 2 of
// "añb" are 3 bytes. A shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) util::next_code_point(text, at);
  return std::string(text.substr(0, at));
}

}  // namespace

std::optional<workflows::NativeTaskSession> session::native(
    const std::optional<desktop_handoff::ProviderSessionBinding>& binding) {
  if (!binding) return std::nullopt;
  return sessions::native_identity(*binding);
}

// --- creation ---------------------------------------------------------------------

Session::Session(std::string id, SessionSpec session_spec, std::uint64_t created_at, std::uint64_t ring_capacity)
    : id_(std::move(id)), description_(std::move(session_spec)), created_at_(created_at), output_(ring_capacity) {
  // Only a target that names an agent gets a detector; for other sessions append() skips the limit
  // scan.
  if (const auto& agent = description_.target.agent_name()) limits_.emplace(*agent);
  output_.last_persist = SteadyClock::now();
}

// Store and notifier are set before the session is handed out, because the reader thread later
// uses them without a lock. A session built without them works too: persist() then succeeds
// without writing.
std::shared_ptr<Session> Session::managed(std::string id, SessionSpec session_spec, std::uint64_t ring_capacity,
                                          std::optional<desktop_handoff::ProviderSessionBinding> binding,
                                          std::shared_ptr<const RecordStore> store,
                                          std::shared_ptr<RecordsDue> records_due) {
  auto session = std::make_shared<Session>(std::move(id), std::move(session_spec), unix_now(), ring_capacity);
  session->with_output([&](session::Output& output) { output.provider = std::move(binding); });
  session->store_ = std::move(store);
  session->records_due_ = std::move(records_due);
  return session;
}

Session::~Session() {
  // The reader ends with the program's output: a program that still runs
  // is stopped first.
  std::optional<terminal::PtyProcess> taken;
  {
    std::lock_guard process_lock(process_mutex_);
    taken = std::move(process_);
    // A moved-from optional still counts as holding a value; the reset is what lets other methods
    // see that the process is gone.
    process_.reset();
  }
  taken.reset();
  // Until this join the reader thread may still call append() and finish() on this object, so the
  // members have to be alive here.
  reader_.stop_and_join();
}

// --- launching and reading ----------------------------------------------------------

Result<void> Session::start(const std::shared_ptr<Session>& session, terminal::PtyCommand command) {
  // Held from the state check until the process is stored. A concurrent terminate() therefore
  // either comes first, and the check below sees it, or waits and finds a process to stop.
  std::unique_lock process_lock(session->process_mutex_);
  {
    std::lock_guard lock(session->output_mutex_);
    if (!std::holds_alternative<SessionState::Pending>(session->output_.state.value)) {
      return corvandel::fail("session was stopped before launch");
    }
  }
  command.set_env("CORVANDEL_DAEMON", "1");
  const SessionSpec& session_spec = session->description_;
  auto [process, reader] = TRY(terminal::PtyProcess::spawn(std::move(command), session_spec.cwd, session_spec.cols, session_spec.rows));
  std::optional<std::uint32_t> pid = process.child->process_id();
  // The reader thread needs its own share of the child: terminate() may take process_ away while
  // the thread still has to wait for the exit code.
  std::shared_ptr<terminal::PtyChild> child = process.child;
  session->process_.reset();
  session->process_.emplace(std::move(process));
  {
    std::lock_guard lock(session->output_mutex_);
    session->output_.pid = pid;
    session->output_.state.value = SessionState::Running{};
  }
  // terminate() takes this lock itself, so it must be free before the failure paths below.
  process_lock.unlock();

  // A session whose first record cannot be written is not left running.
  if (auto persisted = session->persist(); !persisted) {
    session->terminate();
    return persisted;
  }
  if (auto reading = session->start_reader(std::move(reader), std::move(child)); !reading) {
    session->terminate();
    return corvandel::fail(std::move(reading).error().context("could not start session reader"));
  }
  return {};
}

Result<void> Session::start_reader(terminal::PtyReader reader, std::shared_ptr<terminal::PtyChild> child) {
  terminal::ProgramOutputReader output(std::move(reader), child);
  // The thread holds no share of the session: the session's destructor
  // joins it.
  reader_ = TRY(util::OwnedThread::start(
      "corvandel-daemon-" + id_, [this, output = std::move(output), child = std::move(child)]() mutable {
        read_until_exit(std::move(output), child);
      }));
  return {};
}

void Session::read_until_exit(terminal::ProgramOutputReader reader,
                              const std::shared_ptr<terminal::PtyChild>& child) {
  // The output is read to its end before the exit is collected, so subscribers get the last bytes
  // ahead of the exit event.
  pump(reader);
  auto code = child->wait();
  // A failed wait still ends the session as Exited, only without a code.
  finish(SessionState{SessionState::Exited{code ? std::optional<std::uint32_t>(*code) : std::nullopt}});
}

void Session::pump(terminal::ProgramOutputReader& reader) {
  std::vector<char> buffer(kReadBuffer);
  while (true) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) return;  // a failed read ends the output like its end
    append(std::string_view(buffer.data(), *n));
  }
}

// Puts the message into the session's own output, so that whoever attaches later can read it in
// the replay, then ends the session as Failed.
void Session::fail(const std::string& message) {
  {
    std::lock_guard lock(output_mutex_);
    // A session that has already ended keeps its state. The lock is released before append() and
    // finish(), which take it themselves; a stop arriving in between still wins, as finish() does
    // not replace Stopped.
    if (!output_.state.is_live()) return;
  }
  append("\r\n[corvandel daemon] launch failed: " + message + "\r\n");
  finish(SessionState{SessionState::Failed{message}});
}

// --- output ---------------------------------------------------------------------------

void Session::append(std::string_view bytes) {
  std::optional<limits::LimitEvent> limit;
  {
    std::lock_guard lock(limits_mutex_);
    if (limits_) limit = limits_->feed_at(bytes, unix_now());
  }
  if (limit) {
    // Written before output_mutex_ is taken, so the disk does not hold up users of the output
    // state. A failure is only printed; subscribers still get the limit event.
    if (auto recorded = limit_history::record(description_.cwd, id_, *limit); !recorded) {
      print_daemon_line("could not persist limit history: " + recorded.error().full_message());
    }
  }
  bool tell_due;
  {
    std::lock_guard lock(output_mutex_);
    // Push and fan-out share one lock with attach(), so a new subscriber finds each piece either
    // in its replay or in its queue, not in both and not in neither.
    OutputRing::Pushed pushed = output_.ring.push(bytes);
    output_.dirty = true;
    fan_out_locked(Event{Event::Output{pushed.seq, std::move(pushed.bytes)}});
    if (limit) {
      output_.last_limit = *limit;
      fan_out_locked(Event{Event::Limit{*limit}});
    }
    // One notice per save. With the last save at 0 s, output at 0.4 s tells nothing, output at 1.2
    // s notifies, and output at 1.3 s stays quiet because due_told is set until persist() clears
    // it.
    tell_due = !output_.due_told && SteadyClock::now() - output_.last_persist >= kPersistInterval;
    output_.due_told = output_.due_told || tell_due;
  }
  // The records' writer writes it: a reader that waited on the disk would
  // hold up the program's output.
  if (tell_due && records_due_) records_due_->notify();
}

// A subscriber that cannot take the event is dropped at once instead of waited for, so a slow
// client does not stall the program or the other clients.
void Session::fan_out_locked(const Event& event) {
  auto& subscribers = output_.subscribers;
  std::erase_if(subscribers,
                [&](Subscriber& subscriber) { return deliver_locked(subscriber, event) != SendResult::Sent; });
}

namespace {

// Output that continues the last queued output in the same block joins it,
// so that a subscriber behind a program writing in small pieces is not cut
// off after a few kilobytes; a joined piece is no larger than one read,
// which keeps what a full queue holds as it was.
bool join_queued_output(Event& last, const Event& next) {
  auto* queued = std::get_if<Event::Output>(&last.value);
  const auto* more = std::get_if<Event::Output>(&next.value);
  // Only gapless output may join: 50 bytes queued at sequence 100 accept a piece that starts at
  // 150 and no other.
  if (queued == nullptr || more == nullptr || more->seq != queued->seq + queued->data.size()) return false;
  if (queued->data.size() + more->data.size() > Session::kReadBuffer) return false;
  std::optional<OutputBytes> joined = queued->data.joined(more->data);
  if (!joined) return false;
  queued->data = std::move(*joined);
  return true;
}

}  // namespace

SendResult Session::deliver_locked(Subscriber& subscriber, const Event& event) {
  const auto* output = std::get_if<Event::Output>(&event.value);
  if (output == nullptr) return subscriber.events.try_send(event);
  if (!subscriber.terminal) return subscriber.events.try_send_merging(event, join_queued_output);
  // With a terminal, the sink is offered the output first; what it hands to the callback, under
  // the sequence number it gives, is queued by the same joining rule.
  return subscriber.terminal->offer(output->seq, output->data, [&](std::uint64_t seq, OutputBytes rest) {
    return subscriber.events.try_send_merging(Event{Event::Output{seq, std::move(rest)}}, join_queued_output);
  });
}

// Clearing the list ensures that a second call does not announce the exit again.
void Session::end_subscribers_locked(std::optional<std::uint32_t> code) {
  for (auto& subscriber : output_.subscribers) subscriber.events.send_last(Event{Event::Exited{code}});
  output_.subscribers.clear();
}

// The steady time is immune to changes of the system clock but means nothing to a later daemon, so
// the record carries the wall time.
void Session::mark_ended_locked() {
  output_.ended_clock = SteadyClock::now();
  output_.ended_at = unix_now();
}

void Session::finish(SessionState final_state) {
  {
    std::lock_guard lock(output_mutex_);
    std::optional<std::uint32_t> code;
    if (const auto* exited = std::get_if<SessionState::Exited>(&final_state.value)) code = exited->code;
    // Stopping a program also makes the reader report an exit. The state then stays Stopped, while
    // subscribers still receive the exit code, and the end time moves to the actual exit.
    if (!is_stopped(output_.state)) output_.state = std::move(final_state);
    mark_ended_locked();
    if (output_.provider) output_.provider->mark_closed();
    end_subscribers_locked(code);
  }
  persist_best_effort();
}

// Replay and subscription happen under one lock: if the replay ends at sequence 500, the first
// queued output starts at 500.
Attachment Session::attach(std::uint64_t from, std::shared_ptr<TerminalSink> terminal) {
  std::lock_guard lock(output_mutex_);
  Attachment attachment;
  attachment.replay = output_.ring.replay(from);
  if (terminal) terminal->start_at(attachment.replay.end);
  if (output_.state.is_live()) {
    auto [sender, receiver] = bounded_queue<Event>(kEventQueueCapacity);
    output_.subscribers.push_back(Subscriber{std::move(sender), std::move(terminal)});
    attachment.events.emplace(std::move(receiver));
  } else if (const auto* exited = std::get_if<SessionState::Exited>(&output_.state.value)) {
    attachment.exit.emplace(exited->code);
  } else {
    // Exit is set but holds no code: the session is over, though not through an exit of its own
    // that was observed.
    attachment.exit.emplace(std::nullopt);
  }
  return attachment;
}

bool Session::attached() const {
  std::lock_guard lock(output_mutex_);
  // A subscriber whose client has left stays listed until the next event fails to reach it, so a
  // non-empty list alone does not prove that someone is attached.
  return std::any_of(output_.subscribers.begin(), output_.subscribers.end(),
                     [](const Subscriber& subscriber) { return subscriber.events.receiver_present(); });
}

// --- input and control ----------------------------------------------------------------

Result<void> Session::write(std::string_view bytes) {
  terminal::PtyWriter writer;
  {
    std::lock_guard process_lock(process_mutex_);
    {
      std::lock_guard lock(output_mutex_);
      // process_ stays set after a program exits by itself, so the state has to be checked as
      // well.
      if (!is_running(output_.state)) return corvandel::fail("session is not running");
    }
    if (!process_) return corvandel::fail("session is not running");
    writer = process_->writer;
  }
  // Written outside the process lock: input that the program does not read
  // must not keep a stop waiting. Ending the process ends this write.
  TRY(writer.write_all(bytes));
  return writer.flush();
}

Result<void> Session::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard process_lock(process_mutex_);
  if (!process_) return corvandel::fail("session is not running");
  return process_->master.resize(terminal::terminal_size(cols, rows));
}

Result<void> Session::stop_owned() {
  {
    std::lock_guard lock(output_mutex_);
    // terminate() would leave an Interrupted state untouched and this method would report success,
    // although nothing was stopped.
    if (std::holds_alternative<SessionState::Interrupted>(output_.state.value)) {
      return corvandel::fail(
          "Cannot confirm Stop: daemon ownership was lost. Check the original process before resuming or "
          "forgetting this interrupted session");
    }
  }
  terminate();
  return {};
}

// Can be called repeatedly: once the session has ended and the process is taken, a further call
// only saves the record again.
void Session::terminate() {
  std::optional<terminal::PtyProcess> taken;
  {
    std::lock_guard process_lock(process_mutex_);
    {
      std::lock_guard lock(output_mutex_);
      if (output_.state.is_live()) {
        // Set before the child is stopped, so that finish() on the reader thread finds Stopped and
        // keeps it.
        output_.state.value = SessionState::Stopped{};
        mark_ended_locked();
        // Without a process no reader thread will report an exit.
        if (!output_.pid) {
          if (output_.provider) output_.provider->mark_closed();
          end_subscribers_locked(std::nullopt);
        }
      }
    }
    taken = std::move(process_);
    process_.reset();
  }
  taken.reset();  // stops a child that still runs
  persist_best_effort();
}

// --- record ------------------------------------------------------------------------------

Result<void> Session::persist() {
  if (!store_) return {};
  // Held through the whole write, so an older snapshot cannot land over a newer one and forget()
  // cannot remove the record halfway through a save.
  std::lock_guard persist_lock(persist_mutex_);
  if (forgotten_.load()) return {};
  SessionRecord record;
  // Views of the ring's blocks: the record is written from them without
  // holding the lock or copying the ring.
  std::vector<OutputBytes> pieces;
  {
    std::lock_guard lock(output_mutex_);
    // Until the awaited output arrives, the ring does not hold what the session's sequence range
    // promises; saving now would overwrite the stored output with that.
    if (output_.awaiting_output) return {};
    record = record_locked(output_);
    for (const Chunk& chunk : output_.ring.chunks()) pieces.push_back(chunk.bytes);
    output_.last_persist = SteadyClock::now();
    // Cleared with the snapshot, not after the write: output that arrives during the write marks
    // the session dirty again and is not missed.
    output_.dirty = false;
    output_.due_told = false;
  }
  auto saved = store_->save_with_output(record, std::vector<std::string_view>(pieces.begin(), pieces.end()));
  if (!saved) {
    std::lock_guard lock(output_mutex_);
    // Makes persist_if_due() try again, at the earliest one interval later, since last_persist has
    // already moved.
    output_.dirty = true;
  }
  return saved;
}

SessionRecord Session::record_without_output() const {
  std::lock_guard lock(output_mutex_);
  return record_locked(output_);
}

SessionRecord Session::record_locked(const session::Output& output) const {
  SessionRecord record;
  record.version = 1;
  record.description = description_;
  record.info = info_locked(output);
  if (output.provider) record.binding = output.provider->snapshot();
  record.ended_at = output.ended_at;
  return record;
}

// Idle sessions cost no write: without new output since the last save, dirty is false.
void Session::persist_if_due() {
  bool due = with_output([](const session::Output& output) {
    return output.dirty && SteadyClock::now() - output.last_persist >= kPersistInterval;
  });
  if (due) persist_best_effort();
}

void Session::persist_best_effort() {
  auto persisted = persist();
  if (persisted) return;
  std::string message = "Session recovery state could not be saved: " + persisted.error().full_message();
  print_daemon_line(message);
  std::lock_guard lock(output_mutex_);
  // Assigned directly, because recovery_error() would save again and, on a failing disk, come
  // straight back here.
  output_.recovery_error = std::move(message);
}

void Session::recovery_error(std::string_view message) {
  // Shortened before the comparison, so repeating the same overlong message counts as unchanged
  // and causes no further save.
  std::string kept = first_chars(message, kMaxRecoveryErrorChars);
  {
    std::lock_guard lock(output_mutex_);
    if (output_.recovery_error == kept) return;
    output_.recovery_error = std::move(kept);
  }
  persist_best_effort();
}

Result<void> Session::forget() {
  std::lock_guard persist_lock(persist_mutex_);
  // The flag is set only after the removal succeeded; if it fails, the session goes on being
  // saved. Afterwards persist() returns early and cannot bring the record back.
  if (store_) TRY(store_->remove(id_));
  forgotten_.store(true);
  return {};
}

// --- binding and description ---------------------------------------------------------------

Result<void> Session::set_provider(desktop_handoff::ProviderSessionBinding binding) {
  {
    std::lock_guard lock(output_mutex_);
    // The first binding is accepted as it is. Later ones need the same token and, once a native
    // identity is known, that same identity; an offer without one is refused too.
    if (output_.provider) {
      if (binding.token != output_.provider->token) return corvandel::fail("Refusing to replace native binding ownership");
      if (auto current = session::native(output_.provider)) {
        auto offered = session::native(binding);
        if (!offered || !current->same_session(*offered)) {
          return corvandel::fail("Refusing to replace exact native session identity");
        }
      }
    }
    output_.provider = std::move(binding);
    output_.recovery_error.reset();
  }
  // A failed save is reported to the caller, but the new binding stays in effect in memory.
  return persist();
}

std::optional<desktop_handoff::ProviderSessionBinding> Session::provider() const {
  std::lock_guard lock(output_mutex_);
  return output_.provider;
}

SessionInfo Session::info() const {
  std::lock_guard lock(output_mutex_);
  return info_locked(output_);
}

SessionInfo Session::info_locked(const session::Output& output) const {
  SessionInfo info;
  info.id = id_;
  info.target = description_.target;
  info.cwd = description_.cwd;
  info.created_at = created_at_;
  info.pid = output.pid;
  info.state = output.state;
  // While the output is still awaited, the range comes from its description, so clients do not see
  // the ring's own numbers.
  info.first_seq = output.awaiting_output ? output.awaiting_output->first_seq : output.ring.first_seq();
  info.next_seq = output.awaiting_output ? output.awaiting_output->next_seq : output.ring.next_seq();
  info.last_limit = output.last_limit;
  info.native_session = session::native(output.provider);
  info.recovery_error = output.recovery_error;
  info.tab_project = description_.tab_project;
  return info;
}

void RecordsDue::notify() {
  {
    std::lock_guard lock(mutex_);
    // The flag keeps a notice given while nobody waits; several notices before the next wait merge
    // into one.
    due_ = true;
  }
  notified_.notify_one();
}

bool RecordsDue::wait(const std::stop_token& token, std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  bool notified = notified_.wait_for(lock, token, interval, [this] { return due_; });
  // Cleared before the caller starts saving, so a notice that arrives during the save ends the
  // next wait at once. After a plain timeout the result is false.
  due_ = false;
  return notified;
}

std::uint64_t unix_now() {
  std::int64_t now = util::now_unix_secs();
  // Casting a negative time would wrap: -1 would become 18446744073709551615.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace corvandel::daemon
