// Process groups: children that lead their own group, stopping a whole
// group, and collecting a child's whole output within time and byte limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/process.h"

namespace corvandel::process_group {

struct ScopeGroups;

// A child that leads its own process group (group id = its pid). Releasing
// it kills the whole group, reaps the leader and forgets the group.
class OwnedGroup {
 public:
  OwnedGroup(util::Child child, int32_t group_id, bool registered);
  OwnedGroup(OwnedGroup&& other) noexcept;
  OwnedGroup& operator=(OwnedGroup&& other) noexcept;
  OwnedGroup(const OwnedGroup&) = delete;
  OwnedGroup& operator=(const OwnedGroup&) = delete;
  ~OwnedGroup();

  util::Child& child() { return child_; }
  int32_t group_id() const { return group_id_; }
  bool registered() const { return registered_; }

 private:
  friend Result<OwnedGroup> spawn_engine_agent(const util::Command& command);
  void release();
  util::Child child_;
  int32_t group_id_ = -1;
  bool registered_ = false;
  bool owns_ = false;
  // The stop scope the group was started in, if any.
  std::shared_ptr<ScopeGroups> scope_;
};

// The groups that spawn_engine_agent starts on this thread while the scope
// lives, so that one piece of work (a control call) can be ended whole from
// another thread: once its token is stopped, each of those groups still
// running is ended as terminate ends it (SIGTERM, SIGKILL 1.5 s later if
// members remain), and spawn_engine_agent on this thread refuses to start
// more. The owners of the groups still reap them. Scopes nest; the
// innermost one takes the groups.
class StopScope {
 public:
  explicit StopScope(const std::stop_token& stop);
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  ~StopScope();

  // Whether the stop ended a group or refused a spawn of this scope: the
  // work did not run to its end.
  bool cut_short() const;

 private:
  std::shared_ptr<ScopeGroups> groups_;
  std::shared_ptr<ScopeGroups> outer_;
  std::stop_callback<std::function<void()>> on_stop_;
};

// SIGTERM to the child's group now; the process's one grace watcher sends
// SIGKILL after 1.5 s if members remain. Neither waits for nor reaps the
// child. At exit the watcher lets pending graces run out first.
Result<void> terminate(const util::Child& child);

// SIGTERM to every group, wait up to `grace` reaping leaders, then SIGKILL
// the groups that still have members.
void terminate_all(std::vector<util::Child*> children, std::chrono::milliseconds grace);

// Blocks until the leader exits (without reaping it), then stops its group:
// what an agent leaves behind in its group does not outlive it.
void stop_group_after_leader_exits(int32_t pid);

namespace engine_shutdown {
// Set once the engine shuts down; spawns are refused from then on.
void begin();
bool has_begun();
// At exit: begins the shutdown, sends SIGTERM to every live group and
// SIGKILL to the groups that still have members after `grace`. The groups'
// owners see their leaders end and reap them.
void stop_all(std::chrono::milliseconds grace);
}  // namespace engine_shutdown

// Starts a command configured to lead a new process group and records the
// group (in the thread's stop scope too); the leader ends with this process
// (Command::end_with_parent). Fails with "engine is shutting down" once
// shutdown has begun, and with "the work was cancelled" once the thread's
// stop scope has been stopped.
Result<OwnedGroup> spawn_engine_agent(const util::Command& command);

// A group in the live-group set, so that stop_all reaches it, until this
// value goes.
class GroupListing {
 public:
  explicit GroupListing(int32_t group_id) : group_id_(group_id) {}
  GroupListing(GroupListing&& other) noexcept : group_id_(std::exchange(other.group_id_, -1)) {}
  GroupListing& operator=(GroupListing&&) = delete;
  GroupListing(const GroupListing&) = delete;
  ~GroupListing();

 private:
  int32_t group_id_;
};

struct ListedChild {
  util::Child child;
  GroupListing listing;
};

// As spawn_engine_agent, for a caller that waits for and reaps the child
// itself: the group is listed while the listing lives. The command is
// started as given (Command::end_with_parent is the caller's choice).
Result<ListedChild> spawn_listed(const util::Command& command);

// killpg; a vanished group, or a refused one with only zombies left, is done.
Result<void> signal(int32_t group_id, int signo);

namespace bounded {

enum class End { Completed, OutputKeptOpen, TimedOut };

struct Collected {
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
  End end = End::Completed;
  int status = 0;  // raw wait status; meaningless for TimedOut
};

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// A child's output pipe, read without blocking.
struct OutputStream {
  util::UniqueFd fd;
  std::string bytes;
  bool eof = false;
};

// Takes the pipe (`missing` is the error when there is none) and makes it
// non-blocking (`configuring` is the context of that failure).
Result<OutputStream> take_output(util::UniqueFd& pipe, const char* missing, const char* configuring);

// Reads what the pipe holds now, in at most 16 reads of 8 KiB so that a
// chatty child cannot starve the caller's other checks, keeping at most
// `cap` bytes in all. True when the stream brought more than that.
Result<bool> read_turn(OutputStream& stream, size_t cap);

// Makes the child lead a new session (and group) without a terminal.
util::Command& detach_session(util::Command& command);

// Waits until a pipe not yet at its end has bytes or reaches its end, the
// leader exits (when `exit_watch` is a descriptor of it, else -1), or
// `interval` has gone: a pass reads what has come at once instead of after
// a fixed sleep.
void wait_for_activity(const OutputStream& out, const OutputStream& err, int exit_watch,
                       std::chrono::milliseconds interval);

// Reads both pipes until the leader exits and both reach end of file, the
// time limit passes, or the pipes stay open 0.5 s after the exit. Takes the
// child; never leaves it running or unreaped.
Result<Collected> collect(util::Child child, std::chrono::nanoseconds limit, size_t byte_limit);

}  // namespace bounded
}  // namespace corvandel::process_group
