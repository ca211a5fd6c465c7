#include "core/base/process_group/process_group.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/process_group/group_signals.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::process_group {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopGrace = 1500ms;
constexpr auto kProbeInterval = 25ms;

struct LiveGroups {
  std::mutex lock;
  std::set<int32_t> ids;
};

LiveGroups& live_group_set() {
  static LiveGroups* groups = new LiveGroups();  // lives until the process ends
  return *groups;
}

std::atomic<bool> g_shutdown{false};

std::optional<int32_t> group_id_of(pid_t pid) {
  if (!std::in_range<int32_t>(pid)) return std::nullopt;
  return static_cast<int32_t>(pid);
}

// A probe with signal 0. Linux answers a group of zombies with success
// where macOS refuses it with EPERM, so both answers consult the process
// table: a group whose members are all zombies is gone.
bool group_gone(int32_t group_id) {
  if (::killpg(group_id, 0) == 0) return group_has_no_live_members(group_id);
  if (errno != EPERM) return true;
  return group_has_no_live_members(group_id);
}

// Waits up to the grace for the group to vanish, then SIGKILLs what is left.
void kill_group_after_grace(int32_t group_id) {
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    if (group_gone(group_id)) return;
    std::this_thread::sleep_for(kProbeInterval);
  }
  if (group_gone(group_id)) return;
  (void)signal(group_id, SIGKILL);
}

// Gives each terminated group its grace, then SIGKILLs what is left. One
// thread serves every pending group; it sleeps on a condition variable
// between probes and while nothing is pending. Process-wide like the group
// set: destroyed at exit, it lets the pending graces run out (at most
// kStopGrace) and joins its thread.
class GraceWatch {
 public:
  Result<void> watch(int32_t group_id) {
    std::lock_guard guard(lock_);
    if (!serving_here()) {
      auto started = util::OwnedThread::start("corvandel-grace", [this](std::stop_token stop) { serve(stop); });
      if (!started) return fail(std::move(started).error());
      thread_ = std::make_unique<util::OwnedThread>(std::move(*started));
      owner_pid_ = ::getpid();
    }
    pending_.push_back(Pending{group_id, Clock::now() + kStopGrace});
    wake_->notify_all();
    return {};
  }

  ~GraceWatch() {
    if (serving_here()) thread_->stop_and_join();
  }

 private:
  struct Pending {
    int32_t group_id;
    Clock::time_point deadline;
  };

  // A stop ends the wait for new groups, never a grace already given.
  void serve(const std::stop_token& stop) {
    std::unique_lock guard(lock_);
    while (true) {
      if (pending_.empty()) {
        if (stop.stop_requested()) return;
        wake_->wait(guard, stop, [this] { return !pending_.empty(); });
        continue;
      }
      std::vector<Pending> due = std::move(pending_);
      pending_.clear();
      guard.unlock();
      std::erase_if(due, [](const Pending& pending) { return settle(pending); });
      guard.lock();
      pending_.insert(pending_.end(), due.begin(), due.end());
      if (!pending_.empty()) wake_->wait_for(guard, kProbeInterval, [] { return false; });
    }
  }

  // A forked copy of this process (a death test's child) inherits the
  // object but not its thread, which it must neither join nor destroy; nor
  // may it use or destroy the condition that thread was waiting on, whose
  // copy still counts that waiter (destroying it would wait forever). Both
  // are set aside, never freed, and stay reachable from here.
  bool serving_here() {
    if (thread_ && owner_pid_ != ::getpid()) {
      inherited_thread_ = thread_.release();
      inherited_wake_ = wake_.release();
      wake_ = std::make_unique<std::condition_variable_any>();
    }
    return thread_ != nullptr;
  }

  // True once the group is gone or has been sent SIGKILL.
  static bool settle(const Pending& pending) {
    if (group_gone(pending.group_id)) return true;
    if (Clock::now() < pending.deadline) return false;
    (void)signal(pending.group_id, SIGKILL);
    return true;
  }

  std::mutex lock_;
  std::unique_ptr<std::condition_variable_any> wake_ = std::make_unique<std::condition_variable_any>();
  std::vector<Pending> pending_;
  std::unique_ptr<util::OwnedThread> thread_;
  pid_t owner_pid_ = -1;
  util::OwnedThread* inherited_thread_ = nullptr;
  std::condition_variable_any* inherited_wake_ = nullptr;
};

GraceWatch& grace_watch() {
  static GraceWatch watch;
  return watch;
}

}  // namespace

// A stop scope's live groups. Its mutex is held while a group is started,
// signalled or forgotten, so that a stop never misses a group being started
// nor signals the id of one already reaped.
struct ScopeGroups {
  std::mutex lock;
  std::set<int32_t> ids;
  bool stopped = false;
  bool cut_short = false;

  void stop() {
    std::lock_guard guard(lock);
    stopped = true;
    for (int32_t id : ids) {
      if (group_gone(id) || !signal(id, SIGTERM)) continue;
      (void)grace_watch().watch(id);
      cut_short = true;
    }
  }

  void forget(int32_t id) {
    std::lock_guard guard(lock);
    ids.erase(id);
  }
};

namespace {

thread_local std::shared_ptr<ScopeGroups> this_thread_scope;

}  // namespace

StopScope::StopScope(const std::stop_token& stop)
    : groups_(std::make_shared<ScopeGroups>()),
      outer_(std::exchange(this_thread_scope, groups_)),
      on_stop_(stop, [groups = groups_] { groups->stop(); }) {}

StopScope::~StopScope() { this_thread_scope = std::move(outer_); }

bool StopScope::cut_short() const {
  std::lock_guard guard(groups_->lock);
  return groups_->cut_short;
}

OwnedGroup::OwnedGroup(util::Child child, int32_t group_id, bool registered)
    : child_(std::move(child)), group_id_(group_id), registered_(registered), owns_(true) {}

OwnedGroup::OwnedGroup(OwnedGroup&& other) noexcept
    : child_(std::move(other.child_)),
      group_id_(other.group_id_),
      registered_(other.registered_),
      owns_(std::exchange(other.owns_, false)),
      scope_(std::move(other.scope_)) {}

OwnedGroup& OwnedGroup::operator=(OwnedGroup&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    group_id_ = other.group_id_;
    registered_ = other.registered_;
    owns_ = std::exchange(other.owns_, false);
    scope_ = std::move(other.scope_);
  }
  return *this;
}

OwnedGroup::~OwnedGroup() { release(); }

void OwnedGroup::release() {
  if (!std::exchange(owns_, false)) return;
  // Before the leader is reaped, after which its id may be another's.
  if (scope_) std::exchange(scope_, nullptr)->forget(group_id_);
  (void)signal(group_id_, SIGKILL);
  (void)child_.kill();
  (void)child_.wait();
  if (registered_) {
    auto& groups = live_group_set();
    std::lock_guard guard(groups.lock);
    groups.ids.erase(group_id_);
  }
}

namespace engine_shutdown {

void begin() { g_shutdown.store(true); }

bool has_begun() { return g_shutdown.load(); }

void stop_all(std::chrono::milliseconds grace) {
  begin();
  const std::vector<int32_t> groups = live_groups();
  for (int32_t id : groups) (void)signal(id, SIGTERM);
  auto all_gone = [&] { return std::all_of(groups.begin(), groups.end(), group_gone); };
  const auto deadline = Clock::now() + grace;
  while (!all_gone() && Clock::now() < deadline) std::this_thread::sleep_for(kProbeInterval);
  for (int32_t id : groups) {
    if (!group_gone(id)) (void)signal(id, SIGKILL);
  }
}

std::vector<int32_t> live_groups() {
  auto& groups = live_group_set();
  std::lock_guard guard(groups.lock);
  return {groups.ids.begin(), groups.ids.end()};
}

}  // namespace engine_shutdown

namespace {

// Starts the command and enters its group in the live-group set, and in the
// stop scope when one is given; refused once shutdown has begun or the
// scope has been stopped.
Result<util::Child> spawn_entered(const util::Command& command, ScopeGroups* scope) {
  auto& groups = live_group_set();
  std::lock_guard guard(groups.lock);
  if (g_shutdown.load()) return fail(Error::io(IoKind::Interrupted, "engine is shutting down"));
  std::unique_lock<std::mutex> scope_guard;
  if (scope) {
    scope_guard = std::unique_lock(scope->lock);
    if (scope->stopped) {
      scope->cut_short = true;
      return fail(Error::io(IoKind::Interrupted, "the work was cancelled"));
    }
  }
  util::Child child = TRY(util::spawn(command));
  groups.ids.insert(child.id());
  // A shutdown that began during the spawn must not miss this group.
  if (g_shutdown.load()) (void)::killpg(child.id(), SIGKILL);
  if (scope) scope->ids.insert(child.id());
  return child;
}

}  // namespace

Result<OwnedGroup> spawn_engine_agent(const util::Command& command) {
  const std::shared_ptr<ScopeGroups>& scope = this_thread_scope;
  util::Command ending = command;
  util::Child child = TRY(spawn_entered(ending.end_with_parent(), scope.get()));
  const int32_t group_id = child.id();
  OwnedGroup owned(std::move(child), group_id, true);
  if (scope) owned.scope_ = scope;
  return owned;
}

GroupListing::~GroupListing() {
  if (group_id_ < 0) return;
  auto& groups = live_group_set();
  std::lock_guard guard(groups.lock);
  groups.ids.erase(group_id_);
}

Result<ListedChild> spawn_listed(const util::Command& command) {
  util::Child child = TRY(spawn_entered(command, nullptr));
  const int32_t group_id = child.id();
  return ListedChild{std::move(child), GroupListing(group_id)};
}

Result<void> signal(int32_t group_id, int signo) {
  if (::killpg(group_id, signo) == 0) return {};
  const int err = errno;
  if (err == ESRCH) return {};
  if (err == EPERM && group_has_no_live_members(group_id)) return {};
  return fail(Error::os(err));
}

Result<void> terminate(const util::Child& child) {
  auto group_id = group_id_of(child.id());
  if (!group_id) return fail(Error::io(IoKind::Other, "process id out of range"));
  TRY(signal(*group_id, SIGTERM));
  return grace_watch().watch(*group_id);
}

void terminate_all(std::vector<util::Child*> children, std::chrono::milliseconds grace) {
  std::erase(children, nullptr);
  std::vector<int32_t> groups;
  for (util::Child* child : children) {
    if (auto id = group_id_of(child->id())) groups.push_back(*id);
  }
  for (int32_t id : groups) (void)signal(id, SIGTERM);

  const auto deadline = Clock::now() + grace;
  auto reap_exited = [&] {
    for (util::Child* child : children) (void)child->try_wait();
  };
  if (groups.empty()) {
    reap_exited();
    return;
  }
  while (true) {
    reap_exited();
    if (Clock::now() >= deadline) break;
    bool any_alive = std::any_of(groups.begin(), groups.end(),
                                 [](int32_t id) { return !group_gone(id); });
    if (!any_alive) break;
    std::this_thread::sleep_for(kProbeInterval);
  }
  for (int32_t id : groups) {
    if (!group_gone(id)) (void)signal(id, SIGKILL);
  }
}

void stop_group_after_leader_exits(int32_t pid) {
  if (pid < 0) return;
  while (true) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the leader unreaped: its owner still collects the
    // status, and its pid (the group id) cannot be reused meanwhile.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return;
  }
  if (!signal(pid, SIGTERM)) return;
  kill_group_after_grace(pid);
}

namespace bounded {

namespace {

constexpr size_t kReadSize = 8192;
constexpr int kReadsPerTurn = 16;
constexpr auto kKeptOpenGrace = 500ms;
constexpr auto kPassInterval = 10ms;

Error output_limit_error(size_t byte_limit) {
  return Error::msg("Command output exceeded " + std::to_string(byte_limit / 1024) +
                    " KiB; narrow the request");
}

Result<void> read_within_limit(OutputStream& stream, size_t byte_limit) {
  if (TRY(read_turn(stream, byte_limit))) return fail(output_limit_error(byte_limit));
  return {};
}

Result<Collected> collect_streams(util::Child& child, std::chrono::nanoseconds limit,
                                  size_t byte_limit) {
  constexpr const char* kConfiguring = "Could not configure bounded command output";
  OutputStream out = TRY(take_output(child.stdout_pipe(), "Missing command output pipe", kConfiguring));
  OutputStream err = TRY(take_output(child.stderr_pipe(), "Missing command error pipe", kConfiguring));
  const auto start = Clock::now();
  // Readable once the leader has exited; without one (an old kernel) the
  // wait falls back to the pass interval.
  util::UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0)));
  std::optional<Clock::time_point> exit_seen;
  int status = 0;
  auto finish = [&](End end) {
    return Collected{std::move(out.bytes), std::move(err.bytes), end, status};
  };
  while (true) {
    TRY(read_within_limit(out, byte_limit));
    TRY(read_within_limit(err, byte_limit));
    if (!exit_seen) {
      if (auto exited = TRY(child.try_wait())) {
        status = *exited;
        exit_seen = Clock::now();
      }
    }
    const auto now = Clock::now();
    if (exit_seen && out.eof && err.eof) return finish(End::Completed);
    if (now - start >= limit) return finish(End::TimedOut);
    if (exit_seen && now - *exit_seen > kKeptOpenGrace) return finish(End::OutputKeptOpen);
    wait_for_activity(out, err, exit_seen ? -1 : exit_watch.get(), kPassInterval);
  }
}

void kill_and_reap(util::Child& child) {
  if (child.id() <= 0) return;  // never started: nothing to stop
  (void)signal(child.id(), SIGKILL);
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

util::Command& detach_session(util::Command& command) { return command.new_session(); }

void wait_for_activity(const OutputStream& out, const OutputStream& err, int exit_watch,
                       std::chrono::milliseconds interval) {
  std::array<pollfd, 3> watched{};
  nfds_t count = 0;
  for (const OutputStream* stream : {&out, &err}) {
    if (!stream->eof) watched[count++] = pollfd{stream->fd.get(), POLLIN, 0};
  }
  if (exit_watch >= 0) watched[count++] = pollfd{exit_watch, POLLIN, 0};
  // An interruption or a failure only ends this wait early: the loop
  // looks at everything again.
  (void)::poll(watched.data(), count, static_cast<int>(interval.count()));
}

Result<OutputStream> take_output(util::UniqueFd& pipe, const char* missing, const char* configuring) {
  if (!pipe) return fail(missing);
  OutputStream stream{std::move(pipe)};
  auto configured = util::set_nonblocking(stream.fd.get());
  if (!configured) return fail(std::move(configured).error().context(configuring));
  return stream;
}

Result<bool> read_turn(OutputStream& stream, size_t cap) {
  char scratch[kReadSize];
  for (int i = 0; i < kReadsPerTurn && !stream.eof; ++i) {
    const ssize_t n = ::read(stream.fd.get(), scratch, sizeof scratch);
    if (n == 0) {
      stream.eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(Error::last_os());
    }
    const size_t room = cap - stream.bytes.size();
    const size_t got = static_cast<size_t>(n);
    stream.bytes.append(scratch, std::min(got, room));
    if (got > room) return true;
  }
  return false;
}

Result<Collected> collect(util::Child child, std::chrono::nanoseconds limit, size_t byte_limit) {
  auto collected = collect_streams(child, limit, byte_limit);
  if (!collected || collected->end != End::Completed) kill_and_reap(child);
  return collected;
}

}  // namespace bounded
}  // namespace corvandel::process_group
