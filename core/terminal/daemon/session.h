// Internal to the daemon module. One terminal session inside the daemon: a
// program in a pseudo-terminal that outlives every window, with its output
// ring, its subscribers, its provider binding, its state and its record on
// disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/event_queue.h"
#include "core/terminal/daemon/ring.h"
#include "core/terminal/daemon/store.h"
#include "core/terminal/daemon/terminal_sink.h"
#include "core/terminal/terminal/pty_command.h"
#include "core/terminal/terminal/pty_process.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/workflows/native_runs.h"

namespace corvandel::daemon {

// Unix seconds now; 0 for a clock before 1970.
std::uint64_t unix_now();

// What an attached client receives, in the order of production.
struct Event {
  struct Output {
    std::uint64_t seq = 0;  // the sequence number of data's first byte
    OutputBytes data;       // shared with the ring, never copied per subscriber
    bool operator==(const Output&) const = default;
  };
  struct Limit {
    limits::LimitEvent event;
    bool operator==(const Limit&) const = default;
  };
  // The end of the session; nothing follows it in a queue.
  struct Exited {
    std::optional<std::uint32_t> code;
    bool operator==(const Exited&) const = default;
  };

  std::variant<Output, Limit, Exited> value;
  bool operator==(const Event&) const = default;
};

// A subscriber that falls this many events behind is cut off; output in
// small pieces is joined in its queue (up to one read an event).
inline constexpr std::size_t kEventQueueCapacity = 512;
using EventSender = QueueSender<Event>;
using EventReceiver = QueueReceiver<Event>;

// One attached client: its queue, and its terminal when the daemon writes
// into that itself.
struct Subscriber {
  EventSender events;
  std::shared_ptr<TerminalSink> terminal;
};

// Tells the thread that writes the records (the registry's refresher) that
// a session's record is due, so that the session's reader never writes it.
class RecordsDue {
 public:
  void notify();
  // Waits until notified, for `interval` or until `token` asks to stop;
  // true when it was notified.
  bool wait(const std::stop_token& token, std::chrono::milliseconds interval);

 private:
  std::mutex mutex_;
  std::condition_variable_any notified_;
  bool due_ = false;
};

struct Attachment {
  Replay replay;
  // While the session is live: live events continuing at replay.end.
  std::optional<EventReceiver> events;
  // Once the session has ended: its exit code, when it exited with one.
  std::optional<std::optional<std::uint32_t>> exit;
};

namespace session {

// The changing state of a session, under its output lock.
struct Output {
  explicit Output(std::uint64_t ring_capacity) : ring(ring_capacity) {}

  SessionState state{SessionState::Pending{}};
  std::optional<std::uint32_t> pid;
  OutputRing ring;
  std::vector<Subscriber> subscribers;
  std::optional<limits::LimitEvent> last_limit;
  std::optional<desktop_handoff::ProviderSessionBinding> provider;
  std::optional<std::string> recovery_error;
  std::optional<std::uint64_t> ended_at;  // Unix seconds
  std::optional<std::chrono::steady_clock::time_point> ended_clock;
  std::chrono::steady_clock::time_point last_persist;
  // Output arrived since the record was last written.
  bool dirty = false;
  // The records' writer was told the record is due and has not written it.
  bool due_told = false;
  // A restored session's bounds while its output is still being read from
  // its record: info shows them, and the record is not written over.
  struct StoredBounds {
    std::uint64_t first_seq = 0;
    std::uint64_t next_seq = 0;
  };
  std::optional<StoredBounds> awaiting_output;
};

// The native session an exact binding names; none for no binding and for
// a Fresh or Untracked one.
std::optional<workflows::NativeTaskSession> native(
    const std::optional<desktop_handoff::ProviderSessionBinding>& binding);

}  // namespace session

// Shared by the registry, the server's connections and the launcher
// thread. The session owns its reader thread: dropping the session stops
// its program and waits for the reader, which holds no share of it. Lock
// order: process before output, persist before output; limits alone. The
// output lock is never held while spawning, writing input, writing a file
// or killing the child.
class Session {
 public:
  static constexpr std::size_t kReadBuffer = 8192;
  static constexpr std::size_t kMaxRecoveryErrorChars = 2048;

  // A pending session without binding or store.
  Session(std::string id, SessionSpec session_spec, std::uint64_t created_at, std::uint64_t ring_capacity);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // A session created now, with its binding, the store it writes to and
  // the writer it tells when its record is due during output.
  static std::shared_ptr<Session> managed(std::string id, SessionSpec session_spec, std::uint64_t ring_capacity,
                                          std::optional<desktop_handoff::ProviderSessionBinding> binding,
                                          std::shared_ptr<const RecordStore> store,
                                          std::shared_ptr<RecordsDue> records_due = nullptr);

  const std::string& id() const { return id_; }
  const SessionSpec& description() const { return description_; }
  std::uint64_t created_at() const { return created_at_; }
  // For a restored session, before it is shared with other threads.
  void set_created_at(std::uint64_t unix_secs) { created_at_ = unix_secs; }
  // Tells apart sessions created within one second: the registry numbers
  // those it creates, before they are shared. 0 for a restored one.
  std::uint64_t creation_number() const { return creation_number_; }
  void set_creation_number(std::uint64_t number) { creation_number_ = number; }

  // Spawns the command and starts the reader thread. Fails with "session
  // was stopped before launch" once the session left Pending. At most one
  // call gets past that check.
  [[nodiscard]] static Result<void> start(const std::shared_ptr<Session>& session, terminal::PtyCommand command);
  // Ends a launch that failed: the failure line goes into the output, the
  // state becomes Failed.
  void fail(const std::string& message);
  // Appends every read until the output ends.
  void pump(terminal::ProgramOutputReader& reader);
  void append(std::string_view bytes);
  void finish(SessionState final_state);

  // The replay from `from` on and, while the session is live, its events.
  // With a terminal, live output goes into it (starting at the replay's
  // end) and only what has to wait goes through the events.
  Attachment attach(std::uint64_t from, std::shared_ptr<TerminalSink> terminal = nullptr);
  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  // A terminate request: refused for an Interrupted session, whose process
  // this daemon does not own.
  [[nodiscard]] Result<void> stop_owned();
  // Whether a client follows the session now (a tab's bridge, say); only a
  // live session has any.
  bool attached() const;
  void terminate();

  [[nodiscard]] Result<void> persist();
  void persist_best_effort();
  // Writes the record when output came since it was last written and that
  // was a second ago or more.
  void persist_if_due();
  // What persist() would write, less the output (whose bounds are in
  // `info`): enough to tell whether a record needs writing.
  SessionRecord record_without_output() const;
  // Keeps the first 2048 characters; writes the record when it changed.
  void recovery_error(std::string_view message);
  [[nodiscard]] Result<void> set_provider(desktop_handoff::ProviderSessionBinding binding);
  std::optional<desktop_handoff::ProviderSessionBinding> provider() const;
  SessionInfo info() const;
  SessionInfo info_locked(const session::Output& output) const;
  // Removes the record; nothing is written afterwards.
  [[nodiscard]] Result<void> forget();

  // Runs `fn` on the changing state with the output lock held (restoring a
  // session, expiring ended ones).
  template <class F>
  decltype(auto) with_output(F&& fn) {
    std::lock_guard lock(output_mutex_);
    return fn(output_);
  }

 private:
  void read_until_exit(terminal::ProgramOutputReader reader, const std::shared_ptr<terminal::PtyChild>& child);
  [[nodiscard]] Result<void> start_reader(terminal::PtyReader reader, std::shared_ptr<terminal::PtyChild> child);
  SessionRecord record_locked(const session::Output& output) const;
  void fan_out_locked(const Event& event);
  static SendResult deliver_locked(Subscriber& subscriber, const Event& event);
  void end_subscribers_locked(std::optional<std::uint32_t> code);
  void mark_ended_locked();

  const std::string id_;
  const SessionSpec description_;
  std::uint64_t created_at_;
  std::uint64_t creation_number_ = 0;

  mutable std::mutex output_mutex_;
  session::Output output_;

  std::mutex process_mutex_;
  std::optional<terminal::PtyProcess> process_;

  std::mutex limits_mutex_;
  std::optional<limits::LimitDetector> limits_;

  std::shared_ptr<const RecordStore> store_;
  std::shared_ptr<RecordsDue> records_due_;
  std::mutex persist_mutex_;
  std::atomic<bool> forgotten_{false};

  // Set once by start(), joined by the destructor.
  util::OwnedThread reader_;
};

}  // namespace corvandel::daemon
