#include "core/base/process_group/process_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::process_group {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Alive means present in the process table and not a zombie: orphans that
// nobody reaps still count as stopped.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_until_dead(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !process_alive(pid);
}

// A pid a script wrote to a file once it has started.
pid_t read_pid(const std::filesystem::path& file) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

util::Command group_leader(const std::string& script, util::Stdio output = util::Stdio::Null) {
  util::Command command("/bin/sh");
  command.arg("-c").arg(script).process_group(0);
  command.stdin_mode(util::Stdio::Null).stdout_mode(output).stderr_mode(output);
  return command;
}

util::Child start(const util::Command& command) {
  auto child = util::spawn(command);
  EXPECT_TRUE(child) << child.error().full_message();
  return std::move(*child);
}

// A leader that ignores SIGTERM with a member that inherits the ignoring.
std::string stubborn_group(const std::filesystem::path& member_pid_file) {
  return "trap '' TERM; sleep 30 & echo $! > '" + member_pid_file.string() + "'; wait";
}

TEST(ProcessGroupStop, TerminateKillsStubbornGroupAfterGrace) {
  TempDir dir;
  util::Child leader = start(group_leader(stubborn_group(dir / "member")));
  const pid_t member = read_pid(dir / "member");

  const auto sent = Clock::now();
  ASSERT_TRUE(terminate(leader));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(process_alive(leader.id()));
  EXPECT_TRUE(process_alive(member));

  auto status = leader.wait();
  ASSERT_TRUE(status);
  const auto elapsed = Clock::now() - sent;
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(wait_until_dead(member, 1s));
}

TEST(ProcessGroupStop, TerminateStopsCooperativeGroupWithSigterm) {
  TempDir dir;
  util::Child leader = start(group_leader("sleep 30 & echo $! > '" + (dir / "member").string() + "'; wait"));
  const pid_t member = read_pid(dir / "member");
  ASSERT_TRUE(terminate(leader));
  auto status = leader.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_TRUE(wait_until_dead(member, 1s));
}

TEST(ProcessGroupStop, TerminateAllWithNothingReturnsAtOnce) {
  const auto start_time = Clock::now();
  terminate_all({}, 1500ms);
  EXPECT_LT(Clock::now() - start_time, 50ms);
}

TEST(ProcessGroupStop, TerminateAllReapsLeadersAndKillsWhatOutlivesGrace) {
  TempDir dir;
  util::Child cooperative = start(group_leader("sleep 30"));
  util::Child stubborn = start(group_leader(stubborn_group(dir / "member")));
  const pid_t member = read_pid(dir / "member");

  const auto start_time = Clock::now();
  terminate_all({&cooperative, &stubborn}, 300ms);
  const auto elapsed = Clock::now() - start_time;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1s);

  auto cooperative_status = cooperative.wait();
  ASSERT_TRUE(cooperative_status);
  EXPECT_TRUE(WIFSIGNALED(*cooperative_status) && WTERMSIG(*cooperative_status) == SIGTERM);
  auto stubborn_status = stubborn.wait();
  ASSERT_TRUE(stubborn_status);
  EXPECT_TRUE(WIFSIGNALED(*stubborn_status) && WTERMSIG(*stubborn_status) == SIGKILL);
  EXPECT_TRUE(wait_until_dead(member, 1s));
}

TEST(ProcessGroupStop, LeftoverMembersStoppedAfterLeaderExitsLeaderStaysUnreaped) {
  TempDir dir;
  util::Child leader = start(group_leader(stubborn_group(dir / "member") + " & exit 3"));
  util::Child cooperative = start(group_leader("sleep 30 & echo $! > '" + (dir / "second").string() + "'; exit 4"));
  const pid_t second = read_pid(dir / "second");

  // A member that obeys SIGTERM: the group is gone long before the grace ends.
  auto start_time = Clock::now();
  stop_group_after_leader_exits(cooperative.id());
  EXPECT_LT(Clock::now() - start_time, 1s);
  EXPECT_TRUE(wait_until_dead(second, 1s));
  auto status = cooperative.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 4);

  // Members that ignore SIGTERM get SIGKILL when the grace has passed.
  const pid_t member = read_pid(dir / "member");
  start_time = Clock::now();
  std::thread stopper([&] { stop_group_after_leader_exits(leader.id()); });
  stopper.join();
  EXPECT_GE(Clock::now() - start_time, 1400ms);
  EXPECT_TRUE(wait_until_dead(member, 1s));
  status = leader.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 3);

  stop_group_after_leader_exits(-5);  // returns at once
}

TEST(ProcessGroupSignal, VanishedAndZombieGroupsCountAsStopped) {
  util::Child leader = start(group_leader("exit 0"));
  const pid_t pid = leader.id();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // Only the unreaped leader is left: a group of zombies.
  EXPECT_TRUE(group_has_no_live_members(pid));
  EXPECT_TRUE(signal(pid, SIGTERM));
  ASSERT_TRUE(leader.wait());
  EXPECT_TRUE(group_has_no_live_members(pid));
  EXPECT_TRUE(signal(pid, SIGKILL));  // ESRCH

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

    OwnedGroup moved = std::move(*owned);  // only the new owner releases
    EXPECT_TRUE(process_alive(leader_pid));
  }
  EXPECT_TRUE(wait_until_dead(member, 1s));
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(leader_pid, nullptr, WNOHANG), -1);
  auto live = engine_shutdown::live_groups();
  EXPECT_EQ(std::find(live.begin(), live.end(), leader_pid), live.end());
}

TEST(ProcessGroupOwned, ShutdownRefusesNewSpawns) {
  EXPECT_EXIT(
      {
        engine_shutdown::begin();
        auto owned = spawn_engine_agent(group_leader("exit 0"));
        bool refused = !owned && owned.error().message() == "engine is shutting down" &&
                       owned.error().io_error()->kind == IoKind::Interrupted;
        std::exit(refused && engine_shutdown::has_begun() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- bounded collection ---

struct Started {
  util::Child child;
  pid_t member = -1;
};

Started start_piped(const std::string& script, const std::filesystem::path* member_file = nullptr) {
  Started started{start(group_leader(script, util::Stdio::Piped))};
  if (member_file) started.member = read_pid(*member_file);
  return started;
}

TEST(ProcessGroupCollect, EachStreamMayReachTheByteLimitExactly) {
  auto started = start_piped("head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2; exit 7");
  auto collected = bounded::collect(std::move(started.child), 5s, 4096);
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
    std::filesystem::remove(member_file);
    auto started = start_piped("sleep 30 & echo $! > '" + member_file.string() +
                                   "'; head -c 4097 /dev/zero" + redirect + "; wait",
                               &member_file);
    const pid_t leader = started.child.id();
    auto collected = bounded::collect(std::move(started.child), 5s, 4096);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().full_message(), "Command output exceeded 4 KiB; narrow the request");
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // reaped
    EXPECT_TRUE(wait_until_dead(started.member, 1s));
  }
}

TEST(ProcessGroupCollect, TimeLimitEndsCollectionAndKillsTheGroup) {
  TempDir dir;
  const auto member_file = dir / "member";
  auto started = start_piped("echo early; sleep 30 & echo $! > '" + member_file.string() + "'; wait",
                             &member_file);
  const auto start_time = Clock::now();
  auto collected = bounded::collect(std::move(started.child), 300ms, bounded::kNoLimit);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->end, bounded::End::TimedOut);
  EXPECT_EQ(collected->out, "early\n");
  EXPECT_LT(Clock::now() - start_time, 2s);
  EXPECT_TRUE(wait_until_dead(started.member, 1s));
}

TEST(ProcessGroupCollect, BackgroundHolderOfTheOutputEndsKeptOpen) {
  TempDir dir;
  const auto member_file = dir / "member";
  auto started = start_piped("sleep 5 & echo $! > '" + member_file.string() + "'; echo done; exit 2",
                             &member_file);
  const auto start_time = Clock::now();
  auto collected = bounded::collect(std::move(started.child), 10s, bounded::kNoLimit);
  const auto elapsed = Clock::now() - start_time;
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->end, bounded::End::OutputKeptOpen);
  EXPECT_EQ(collected->out, "done\n");
  EXPECT_EQ(util::exit_code(collected->status), 2);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(wait_until_dead(started.member, 1s));
}

TEST(ProcessGroupCollect, MissingPipesFailAndStillReapTheChild) {
  util::Command no_output = group_leader("sleep 30", util::Stdio::Null);
  util::Child child = start(no_output);
  const pid_t pid = child.id();
  auto collected = bounded::collect(std::move(child), 5s, bounded::kNoLimit);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "Missing command output pipe");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  util::Command no_error = group_leader("sleep 30", util::Stdio::Piped);
  no_error.stderr_mode(util::Stdio::Null);
  collected = bounded::collect(start(no_error), 5s, bounded::kNoLimit);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "Missing command error pipe");
}

TEST(ProcessGroupCollect, DetachSessionMakesTheChildLeadANewSession) {
  util::Command command("/bin/sh");
  command.arg("-c").arg("cat /proc/$$/stat");
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  bounded::detach_session(command);
  util::Child child = start(command);
  const std::string pid = std::to_string(child.id());
  auto collected = bounded::collect(std::move(child), 5s, bounded::kNoLimit);
  ASSERT_TRUE(collected);
  // Fields after the name: state ppid pgrp session.
  std::string rest = collected->out.substr(collected->out.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
}

}  // namespace
}  // namespace corvandel::process_group
