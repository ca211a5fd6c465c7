/*
 * Runs real shell scripts as leaders of their own process groups and checks that stopping a group
 * also ends its other members. A stop sends SIGTERM and, where that is ignored, SIGKILL after a
 * grace; tests trigger it directly, by releasing an owner, by a stop request, by engine shutdown,
 * or through the output and time limits of bounded collection. Scripts write a member's pid to a
 * file, which has to be read before the stop so that the member is known to be running. Shutdown
 * is final for a process, so its tests run in a child.
 */
#include "core/base/process_group/process_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/process_group/group_signals.h"
#include "tests/support/test_support.h"

namespace corvandel::process_group {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kUnhurried;
using corvandel::testing::process_alive;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until_dead;

// Serves as a lower bound on elapsed time, so a shorter grace in the tested code makes these tests
// fail.
constexpr auto kStopGrace = 1500ms;

// A pid a script wrote to a file once it has started.
pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  // The shell creates the file before echo fills it, so an empty read is possible and is tried
  // again until a positive number appears.
  corvandel::testing::wait_until([&] {
    std::ifstream in(file);
    return in >> pid && pid > 0;
  });
  return pid;
}

// process_group(0) makes the child lead a new group whose id is its own pid. Signals sent to that
// group therefore reach the script and its members but not the test process.
util::Command group_leader(const std::string& script, util::Stdio output = util::Stdio::Null) {
  util::Command command("/bin/sh");
  command.arg("-c").arg(script).process_group(0);
  command.stdin_mode(util::Stdio::Null).stdout_mode(output).stderr_mode(output);
  return command;
}

util::Child start(const util::Command& command) {
  auto child = util::spawn(command);
  if (!child) throw std::runtime_error(child.error().full_message());
  return std::move(*child);
}

// A leader that ignores SIGTERM with a member that inherits the ignoring.
std::string stubborn_group(const std::filesystem::path& member_pid_file) {
  // An ignored signal stays ignored across fork and exec, so the trap must come before sleep for
  // the member to inherit it. The final wait keeps the leader alive beside its member.
  return "trap '' TERM; sleep 30 & echo $! > '" + member_pid_file.string() + "'; wait";
}

TEST(ProcessGroupStop, TerminateKillsStubbornGroupAfterGrace) {
  TempDir dir;
  util::Child leader = start(group_leader(stubborn_group(dir / "member")));
  const pid_t member = read_pid(dir / "member");

  // Taken before the signal is sent, so a delay in between can only lengthen the measured time and
  // never break the lower bound.
  const auto sent = Clock::now();
  ASSERT_TRUE(terminate(leader));
  auto status = leader.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_GE(Clock::now() - sent, kStopGrace);
  // The member is the shell's child and not ours, so it can't be waited for like the leader; its
  // pid is watched until it is gone.
  wait_until_dead(member);
}

TEST(ProcessGroupStop, TerminateStopsCooperativeGroupWithSigterm) {
  TempDir dir;
  util::Child leader = start(group_leader("sleep 30 & echo $! > '" + (dir / "member").string() + "'; wait"));
  const pid_t member = read_pid(dir / "member");
  ASSERT_TRUE(terminate(leader));
  auto status = leader.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  wait_until_dead(member);
}

TEST(ProcessGroupStop, AnExitDuringAGraceStillEndsTheStubbornGroup) {
  TempDir dir;
  // A forked child (which also inherits the watcher of this process, but
  // not its thread) terminates the group and exits during the grace.
  EXPECT_EXIT(
      {
        util::Child leader = start(
            group_leader("trap '' TERM; sleep 3600 & echo $! > '" + (dir / "member").string() + "'; wait"));
        (void)read_pid(dir / "member");
        std::exit(terminate(leader) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The member would sleep for an hour, so its death shows that the SIGKILL came even though the
  // process that asked for it had exited.
  wait_until_dead(read_pid(dir / "member"));
}

TEST(ProcessGroupStop, TerminateAllWithNothingDoesNotWaitItsGrace) {
  // With a grace of an hour, waiting for it would hang the test, so returning at all is the check.
  terminate_all({}, std::chrono::hours(1));
}

TEST(ProcessGroupStop, TerminateAllReapsLeadersAndKillsWhatOutlivesGrace) {
  TempDir dir;
  util::Child cooperative = start(group_leader("sleep 30"));
  util::Child stubborn = start(group_leader(stubborn_group(dir / "member")));
  const pid_t member = read_pid(dir / "member");

  const auto start_time = Clock::now();
  terminate_all({&cooperative, &stubborn}, 300ms);
  // The cooperative leader ends at SIGTERM, but the stubborn group makes the call last the full
  // grace. Both statuses can still be read from wait afterwards.
  EXPECT_GE(Clock::now() - start_time, 300ms);

  auto cooperative_status = cooperative.wait();
  ASSERT_TRUE(cooperative_status);
  EXPECT_TRUE(WIFSIGNALED(*cooperative_status) && WTERMSIG(*cooperative_status) == SIGTERM);
  auto stubborn_status = stubborn.wait();
  ASSERT_TRUE(stubborn_status);
  EXPECT_TRUE(WIFSIGNALED(*stubborn_status) && WTERMSIG(*stubborn_status) == SIGKILL);
  wait_until_dead(member);
}

TEST(ProcessGroupStop, LeftoverMembersStoppedAfterLeaderExitsLeaderStaysUnreaped) {
  TempDir dir;
  // The added "&" puts just the script's last wait in the background. The shell then exits with 3
  // at once and leaves its sleep behind in the group, still ignoring SIGTERM.
  util::Child leader = start(group_leader(stubborn_group(dir / "member") + " & exit 3"));
  util::Child cooperative = start(group_leader("sleep 30 & echo $! > '" + (dir / "second").string() + "'; exit 4"));
  const pid_t second = read_pid(dir / "second");

  // A member that obeys SIGTERM.
  stop_group_after_leader_exits(cooperative.id());
  wait_until_dead(second);
  // The exit code can still be read here because stopping the group left the leader unreaped.
  auto status = cooperative.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 4);

  // Members that ignore SIGTERM get SIGKILL when the grace has passed.
  const pid_t member = read_pid(dir / "member");
  const auto start_time = Clock::now();
  stop_group_after_leader_exits(leader.id());
  EXPECT_GE(Clock::now() - start_time, kStopGrace);
  wait_until_dead(member);
  status = leader.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 3);

  stop_group_after_leader_exits(-5);  // returns at once
}

TEST(ProcessGroupSignal, VanishedAndZombieGroupsCountAsStopped) {
  util::Child leader = start(group_leader("exit 0"));
  const pid_t pid = leader.id();
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie in place, so the group still exists for the
  // checks that follow. The real wait after them removes it, and signalling the vanished group
  // must then count as success too.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // Only the unreaped leader is left: a group of zombies.
  EXPECT_TRUE(group_has_no_live_members(pid));
  EXPECT_TRUE(signal(pid, SIGTERM));
  ASSERT_TRUE(leader.wait());
  EXPECT_TRUE(group_has_no_live_members(pid));
  EXPECT_TRUE(signal(pid, SIGKILL));  // ESRCH

  // A running group is the counterexample: without it, a check that answered true for everything
  // would pass.
  util::Child live = start(group_leader("sleep 30"));
  EXPECT_FALSE(group_has_no_live_members(live.id()));
  EXPECT_TRUE(signal(live.id(), SIGKILL));
  ASSERT_TRUE(live.wait());
}

TEST(ProcessGroupOwned, ReleaseKillsGroupReapsLeaderAndForgetsIt) {
  TempDir dir;
  pid_t leader_pid = -1;
  pid_t member = -1;
  {
    auto owned = spawn_engine_agent(group_leader(stubborn_group(dir / "member")));
    ASSERT_TRUE(owned) << owned.error().full_message();
    leader_pid = owned->child().id();
    member = read_pid(dir / "member");
    EXPECT_EQ(owned->group_id(), leader_pid);
    EXPECT_TRUE(owned->registered());
    auto live = engine_shutdown::live_groups();
    EXPECT_NE(std::find(live.begin(), live.end(), leader_pid), live.end());

    // The moved-from owner is destroyed as well at the end of the block, after this one. The
    // leader being alive right after the move shows that moving releases nothing.
    OwnedGroup moved = std::move(*owned);  // only the new owner releases
    EXPECT_TRUE(process_alive(leader_pid));
  }
  wait_until_dead(member);
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(leader_pid, nullptr, WNOHANG), -1);
  auto live = engine_shutdown::live_groups();
  EXPECT_EQ(std::find(live.begin(), live.end(), leader_pid), live.end());
}

TEST(ProcessGroupScope, AStopEndsTheScopesGroupsAfterTheGraceAndRefusesMore) {
  TempDir dir;
  std::stop_source work;
  // The scope isn't passed to spawn_engine_agent; it covers groups that this thread starts while
  // it exists, so it has to be created before the spawn.
  StopScope scope(work.get_token());
  auto owned = spawn_engine_agent(group_leader(stubborn_group(dir / "member")));
  ASSERT_TRUE(owned) << owned.error().full_message();
  const pid_t member = read_pid(dir / "member");
  EXPECT_FALSE(scope.cut_short());

  // Asked from another thread, as the control server asks at its end.
  std::thread([&] { work.request_stop(); }).join();
  auto status = owned->child().wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "SIGTERM is ignored: the SIGKILL ended it";
  wait_until_dead(member);
  EXPECT_TRUE(scope.cut_short());

  auto refused = spawn_engine_agent(group_leader("exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the work was cancelled");
}

TEST(ProcessGroupScope, AfterItsScopeAThreadStartsGroupsAgain) {
  std::stop_source work;
  { StopScope scope(work.get_token()); }
  // The stop comes after the scope has ended, so it must no longer affect what this thread starts.
  work.request_stop();
  auto after = spawn_engine_agent(group_leader("exit 0"));
  EXPECT_TRUE(after) << after.error().full_message();
}

TEST(ProcessGroupOwned, ShutdownRefusesNewSpawns) {
  // A plain fork would copy a lock that another test's thread held at that
  // moment and wait on it for good: the child starts afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engine_shutdown::begin();
        auto owned = spawn_engine_agent(group_leader("exit 0"));
        bool refused = !owned && owned.error().message() == "engine is shutting down" &&
                       owned.error().io_error()->kind == IoKind::Interrupted;
        // No exit handlers: a watcher thread of the parent is not in this child.
        std::_Exit(refused && engine_shutdown::has_begun() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Quitting, in a child of the test, since it is for good in a process: the
// exit status tells what went wrong.
int stop_all_and_check(const std::filesystem::path& dir) {
  // One group is owned and the other merely listed, and stop_all must end both. The result is 1 if
  // a spawn failed, 2 if a later spawn wasn't refused with the shutdown message, and 0 if all went
  // well.
  auto owned = spawn_engine_agent(group_leader(stubborn_group(dir / "owned")));
  auto listed = spawn_listed(group_leader("sleep 1000 & echo $! > '" + (dir / "listed").string() + "'; wait"));
  if (!owned || !listed) return 1;
  // Reading both pids first makes sure that the scripts are past their traps when the stop
  // arrives.
  const std::vector<pid_t> members = {read_pid(dir / "owned"), read_pid(dir / "listed")};
  engine_shutdown::stop_all(50ms);
  for (pid_t member : members) wait_until_dead(member);
  (void)owned->child().wait();
  (void)listed->child.wait();
  auto refused = spawn_engine_agent(group_leader("exit 0"));
  auto refused_listed = spawn_listed(group_leader("exit 0"));
  const bool both_refused = !refused && refused.error().message() == "engine is shutting down" && !refused_listed &&
                            refused_listed.error().message() == "engine is shutting down";
  return both_refused ? 0 : 2;
}

// Quitting: every listed group gets SIGTERM, one that ignores it SIGKILL
// after the grace, and nothing starts afterwards.
TEST(ProcessGroupOwned, StopAllEndsEveryListedGroupAndRefusesNewOnes) {
  TempDir dir;
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(std::_Exit(stop_all_and_check(dir.path())), ::testing::ExitedWithCode(0), "");
}

// --- bounded collection ---

struct Started {
  util::Child child;
  pid_t member = -1;
};

// Given a member file, it returns once the script has written the pid, so slow shell startup
// doesn't eat into a time limit applied afterwards.
Started start_piped(const std::string& script, const std::filesystem::path* member_file = nullptr) {
  Started started{start(group_leader(script, util::Stdio::Piped))};
  if (member_file) started.member = read_pid(*member_file);
  return started;
}

TEST(ProcessGroupCollect, EachStreamMayReachTheByteLimitExactly) {
  auto started = start_piped("head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2; exit 7");
  // Together the streams bring 8192 bytes and still pass, so the limit of 4096 applies to each
  // stream by itself and includes its last byte.
  auto collected = bounded::collect(std::move(started.child), kUnhurried, 4096);
  ASSERT_TRUE(collected) << collected.error().full_message();
  EXPECT_EQ(collected->end, bounded::End::Completed);
  EXPECT_EQ(collected->out.size(), 4096u);
  EXPECT_EQ(collected->err.size(), 4096u);
  EXPECT_EQ(util::exit_code(collected->status), 7);
}

TEST(ProcessGroupCollect, OneByteOverTheLimitFailsAndKillsTheGroup) {
  TempDir dir;
  const auto member_file = dir / "member";
  for (const char* redirect : {"", " >&2"}) {
    // Without this, the second round could read the pid left by the first and watch a process that
    // is already dead.
    std::filesystem::remove(member_file);
    auto started = start_piped("sleep 30 & echo $! > '" + member_file.string() +
                                   "'; head -c 4097 /dev/zero" + redirect + "; wait",
                               &member_file);
    const pid_t leader = started.child.id();
    auto collected = bounded::collect(std::move(started.child), kUnhurried, 4096);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().full_message(), "Command output exceeded 4 KiB; narrow the request");
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // reaped
    wait_until_dead(started.member);
  }
}

TEST(ProcessGroupCollect, TimeLimitEndsCollectionAndKillsTheGroup) {
  TempDir dir;
  const auto member_file = dir / "member";
  auto started = start_piped("echo early; sleep 30 & echo $! > '" + member_file.string() + "'; wait",
                             &member_file);
  const auto start_time = Clock::now();
  // Running out of time is a result and not an error: what was read until then, here "early", is
  // handed back.
  auto collected = bounded::collect(std::move(started.child), 300ms, bounded::kNoLimit);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->end, bounded::End::TimedOut);
  EXPECT_EQ(collected->out, "early\n");
  EXPECT_GE(Clock::now() - start_time, 300ms);
  wait_until_dead(started.member);
}

TEST(ProcessGroupCollect, BackgroundHolderOfTheOutputEndsKeptOpen) {
  TempDir dir;
  const auto member_file = dir / "member";
  auto started = start_piped("sleep 5 & echo $! > '" + member_file.string() + "'; echo done; exit 2",
                             &member_file);
  const auto start_time = Clock::now();
  // The background sleep inherits the write ends of the pipes, so reading meets no end of file
  // although the leader has exited. Collection allows at least 500 ms more, then ends the member
  // and still returns the output and the leader's exit code.
  auto collected = bounded::collect(std::move(started.child), kUnhurried, bounded::kNoLimit);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->end, bounded::End::OutputKeptOpen);
  EXPECT_EQ(collected->out, "done\n");
  EXPECT_EQ(util::exit_code(collected->status), 2);
  EXPECT_GE(Clock::now() - start_time, 500ms);
  wait_until_dead(started.member);
}

TEST(ProcessGroupCollect, MissingPipesFailAndStillReapTheChild) {
  util::Command no_output = group_leader("sleep 30", util::Stdio::Null);
  util::Child child = start(no_output);
  const pid_t pid = child.id();
  // collect takes over the child, so even this early failure has to stop and reap it. Nobody else
  // could, and the sleep would go on for 30 seconds.
  auto collected = bounded::collect(std::move(child), kUnhurried, bounded::kNoLimit);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "Missing command output pipe");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  util::Command no_error = group_leader("sleep 30", util::Stdio::Piped);
  no_error.stderr_mode(util::Stdio::Null);
  collected = bounded::collect(start(no_error), kUnhurried, bounded::kNoLimit);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "Missing command error pipe");
}

TEST(ProcessGroupCollect, DetachSessionMakesTheChildLeadANewSession) {
  util::Command command("/bin/sh");
  // The shell replaces $$ with its own pid, so cat prints the record of the spawned child and not
  // its own.
  command.arg("-c").arg("cat /proc/$$/stat");
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  bounded::detach_session(command);
  util::Child child = start(command);
  const std::string pid = std::to_string(child.id());
  auto collected = bounded::collect(std::move(child), kUnhurried, bounded::kNoLimit);
  ASSERT_TRUE(collected);
  // Fields after the name: state ppid pgrp session.
  std::string rest = collected->out.substr(collected->out.rfind(')') + 2);
  // The name in the record may itself hold spaces or brackets, so parsing starts after the last
  // ")" and the space behind it.
  std::istringstream fields(rest);
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // Leading a new session also means leading a new group, so both ids must equal the child's pid.
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
}

}  // namespace
}  // namespace corvandel::process_group
