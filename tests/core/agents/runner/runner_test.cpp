/*
 * Runs real shell scripts through run_process and run_process_with_input and checks how each run
 * ends: by itself, by a limit, by cancellation, or by a hook. A run that started gives a Captured
 * with both outputs and either an exit code, a stop reason, or neither when a signal ended it; a
 * failed start or a failing hook gives an error instead. Several tests use a progress hook, called
 * on the runner's own thread, to learn the process id or to hold the runner at a chosen moment.
 * Tests that leave a background process behind wait for its death, to show that the run's end
 * reached it.
 */
#include "core/agents/runner/runner.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/agents/runner/runner_internal.h"
#include "core/base/process_group/process_group.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kUnhurried;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until_dead;

// 2 * 1024 * 1024. The scripts spell this number out for head, so they have to change along with
// it; their 3145728 is 3 MiB, one more than the cap.
constexpr size_t kTwoMiB = 2097152;

// The script is passed as one argument after -c, so paths inside it need their own quotes.
util::Command sh(const std::string& script) {
  util::Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

// For runs that are expected to start and are not cancelled. EXPECT does not leave the function,
// so a failed run falls through to an empty Captured and is not dereferenced.
Captured run_sh(const std::string& script, std::chrono::nanoseconds limit = kUnhurried) {
  std::atomic<bool> cancel{false};
  auto captured = run_process(sh(script), limit, cancel, no_progress());
  EXPECT_TRUE(captured) << captured.error().full_message();
  return captured ? *captured : Captured{};
}

// Gives 0 when the file is missing or holds no number, so callers have to check for a positive
// result before using it.
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(RunProcess, NormalEndsKeepExitCodeOnlyForAnExit) {
  struct Case {
    const char* script;
    std::optional<int32_t> exit_code;
  };
  // In the last script $$ is the shell's own id, so it dies of a signal. That leaves no exit code,
  // and no stop reason either, because the runner did not stop it.
  const Case cases[] = {
      {"printf out; printf err >&2; exit 0", 0},
      {"printf out; printf err >&2; exit 7", 7},
      {"printf out; printf err >&2; kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    Captured captured = run_sh(c.script);
    EXPECT_EQ(captured.out, "out") << c.script;
    EXPECT_EQ(captured.err, "err") << c.script;
    EXPECT_EQ(captured.exit_code, c.exit_code) << c.script;
    EXPECT_FALSE(captured.stop_reason) << c.script;
  }
}

TEST(RunProcess, EachStreamIsCappedAtTwoMebibytes) {
  // 3 MiB against a cap of 2: the first 2 MiB are kept, the rest is dropped, and the exit code is
  // absent although the script ends in "exit 0".
  Captured over = run_sh("head -c 3145728 /dev/zero; exit 0");
  EXPECT_EQ(over.stop_reason, StopReason::OutputLimit);
  EXPECT_FALSE(over.exit_code);
  EXPECT_EQ(over.out.size(), kTwoMiB);

  Captured over_err = run_sh("printf small; head -c 3145728 /dev/zero >&2; exit 0");
  EXPECT_EQ(over_err.stop_reason, StopReason::OutputLimit);
  EXPECT_EQ(over_err.err.size(), kTwoMiB);
  // Overflow on one stream does not cost what the other has already delivered.
  EXPECT_EQ(over_err.out, "small");

  // Reaching the cap exactly is not an overflow. The two streams are counted apart, so 4 MiB in
  // total is still a normal end.
  Captured exact = run_sh("head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2; exit 0");
  EXPECT_FALSE(exact.stop_reason);
  EXPECT_EQ(exact.exit_code, 0);
  EXPECT_EQ(exact.out.size(), kTwoMiB);
  EXPECT_EQ(exact.err.size(), kTwoMiB);
}

TEST(RunProcess, TimeLimitStopsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  const auto started = Clock::now();
  // The shell's $! is the id of the sleep it put in the background, which is a grandchild of the
  // test. Stopping the shell alone would leave it running, so its death below shows that the whole
  // group was stopped.
  Captured captured = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", 300ms);
  const auto took = Clock::now() - started;
  EXPECT_EQ(captured.stop_reason, StopReason::TimedOut);
  EXPECT_FALSE(captured.exit_code);
  EXPECT_GE(took, 300ms);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  wait_until_dead(grandchild);
}

TEST(RunProcess, OutputHeldOpenAfterTheExitIsWaitedForBriefly) {
  const auto started = Clock::now();
  // The background sleep inherits standard output, so the pipe does not reach its end when the
  // shell exits. The runner gives it at least 300 ms, then returns with the shell's exit code and
  // no stop reason.
  Captured captured = run_sh("sleep 30 & echo $!; exit 0");
  const auto took = Clock::now() - started;
  EXPECT_FALSE(captured.stop_reason);
  EXPECT_EQ(captured.exit_code, 0);
  EXPECT_GE(took, 300ms);
  const pid_t background = std::stoi(captured.out);
  wait_until_dead(background);
}

TEST(RunProcess, CancelFromAnotherThreadStopsTheWholeGroup) {
  std::atomic<bool> cancel{false};
  std::promise<pid_t> running;
  // The hook can be called again with the same output, and setting a promise twice throws.
  bool told = false;
  ProgressHook tell_once_running = [&](std::string_view out, std::string_view, pid_t pid) -> Result<Progress> {
    // Waiting for the script's own output makes sure the cancellation meets a running process and
    // not one still being started.
    if (!told && out == "running\n") {
      told = true;
      running.set_value(pid);
    }
    return Progress::Continue;
  };
  std::thread canceller([&] {
    running.get_future().wait();
    cancel.store(true, std::memory_order_release);
  });
  auto captured = run_process(sh("echo running; sleep 300"), kUnhurried, cancel, tell_once_running);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->stop_reason, StopReason::Cancelled);
  EXPECT_FALSE(captured->exit_code);
}

TEST(RunProcess, NothingStartsOnceCancelled) {
  std::atomic<bool> cancel{true};
  // A program that cannot start shows whether a start was tried at all.
  auto captured = run_process(util::Command("/nonexistent/program"), kUnhurried, cancel, no_progress());
  // A start that was tried would have given an error here, as the same path does in
  // StartFailuresAreErrors.
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->stop_reason, StopReason::Cancelled);
  EXPECT_FALSE(captured->exit_code);
}

TEST(RunProcess, TimeLimitWinsOverOutputLimitInTheSamePass) {
  // The hook holds the runner's thread: first once the output sits exactly
  // at the cap, until the overflow has been written (the script sends it
  // only then) and a progress interval has passed, then, in the pass that
  // reads the overflow, until the time limit has passed.
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path go = dir / "go";
  const fs::path sent = dir / "sent";
  std::atomic<bool> cancel{false};
  int holds = 0;
  const auto limit = 5s;
  ProgressHook hold = [&](std::string_view out, std::string_view, pid_t) -> Result<Progress> {
    // Calls made while the output is still growing are let through, so the first hold begins with
    // the pipe drained to exactly 2 MiB.
    if (out.size() < kTwoMiB) return Progress::Continue;
    if (holds++ == 0) {
      // Creating this file releases the script's loop. Its 1000 bytes fit in the pipe while the
      // runner is held here, so the script can go on to create the second file without being read.
      std::ofstream(go).put('\n');
      corvandel::testing::wait_until([&] { return fs::exists(sent); });
      // The runner asks its hook again only after a progress interval
      // (400 ms): the pass that reads the overflow must be one that asks.
      std::this_thread::sleep_for(1s);
    } else {
      // A whole limit from here is past the limit from the run's own start.
      std::this_thread::sleep_for(limit);
    }
    return Progress::Continue;
  };
  const std::string script = "head -c 2097152 /dev/zero; while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.01; done; head -c 1000 /dev/zero; : > '" + sent.string() + "'; sleep 30";
  auto captured = run_process(sh(script), limit, cancel, hold);
  ASSERT_TRUE(captured) << captured.error().full_message();
  // Confirms that the intended course was taken: one hold at the cap and one in the pass that read
  // the overflow. Any other count means the two limits did not meet in one pass.
  EXPECT_EQ(holds, 2);
  EXPECT_EQ(captured->stop_reason, StopReason::TimedOut);
  EXPECT_EQ(captured->out.size(), kTwoMiB);
}

TEST(RunProcess, ProgressHookSeesOutputAndCanStopOrFail) {
  std::atomic<bool> cancel{false};
  pid_t seen_pid = 0;
  std::string seen_out;
  ProgressHook stop = [&](std::string_view out, std::string_view, pid_t pid) -> Result<Progress> {
    seen_pid = pid;
    // Copied into a string, because the view is only lent for the call.
    seen_out = out;
    return Progress::Stop;
  };
  auto stopped = run_process(sh("printf early; sleep 30"), kUnhurried, cancel, stop);
  ASSERT_TRUE(stopped);
  // A stop asked for by the hook is reported as a cancellation, though the cancel flag stays
  // false.
  EXPECT_EQ(stopped->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(seen_out, "early");
  EXPECT_GT(seen_pid, 0);
  wait_until_dead(seen_pid);

  ProgressHook refuse = [](std::string_view, std::string_view, pid_t) -> Result<Progress> {
    return fail("spending cap reached");
  };
  auto failed = run_process(sh("sleep 30"), kUnhurried, cancel, refuse);
  // A hook's error ends the run and takes the place of the result, with its message unchanged, so
  // no captured output comes back.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spending cap reached");
}

TEST(RunProcess, InputLargerThanThePipeBufferArrivesWhole) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  // 1 << 20 is 1048576 bytes, more than a pipe holds by default, so the writing has to go on while
  // the program reads. The different last byte shows that the end arrived and not just the right
  // length.
  std::string input(1 << 20, 'x');
  input.back() = 'y';
  const std::string copy = "'" + (dir / "input").string() + "'";
  auto captured = run_process_with_input(sh("cat > " + copy + "; wc -c < " + copy + "; tail -c 1 " + copy), input,
                                         kUnhurried, cancel, no_progress());
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->exit_code, 0);
  // Reading from a redirected file, wc prints the number without a name; tail then adds the last
  // byte with no newline after it.
  EXPECT_EQ(captured->out, "1048576\ny");
}

TEST(RunProcess, UnreadInputIsNoFailure) {
  std::atomic<bool> cancel{false};
  // The writer meets a closed pipe; that must end neither the run nor us.
  auto captured = run_process_with_input(sh("exit 0"), std::string(1 << 20, 'x'), kUnhurried, cancel, no_progress());
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->exit_code, 0);
}

// In the script, descriptor 3 keeps the input from the shell so that it can be given back to the
// background job. Because setsid takes that job out of the group, stopping the group does not
// reach it and the test has to kill it itself.
TEST(RunProcess, InputHeldOpenUnreadOutsideTheGroupDoesNotHoldTheRun) {
  std::atomic<bool> cancel{false};
  // A process in a session of its own keeps standard input open and never
  // reads it (the shell gives background jobs /dev/null unless told): the
  // run's end must still stop and join the writer.
  auto captured = run_process_with_input(sh("exec 3<&0; setsid sleep 300 <&3 3<&- & echo $!; exit 0"), std::string(1 << 20, 'x'),
                                         kUnhurried, cancel, no_progress());
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->exit_code, 0);
  const pid_t holder = std::stoi(captured->out);
  // Guards the kill below: an id of 0 or less would signal a whole process group instead of one
  // process.
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  wait_until_dead(holder);
}

TEST(RunProcess, StartFailuresAreErrors) {
  std::atomic<bool> cancel{false};
  auto missing = run_process(util::Command("/nonexistent/program"), 1s, cancel, no_progress());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not start the configured executable");
}

// The threadsafe style runs the test program afresh for the child, so it does not inherit a copy
// of a process with threads in it. The child exits with 0 only if both the outer message and the
// root cause match, and _Exit ends it without running destructors for static objects.
TEST(RunProcessDeathTest, RefusedOnceShutdownHasBegun) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Shutdown is one-way for the whole process: checked in a child.
  EXPECT_EXIT(
      {
        process_group::engine_shutdown::begin();
        std::atomic<bool> cancel{false};
        auto refused = run_process(sh("exit 0"), 1s, cancel, no_progress());
        const bool as_expected = !refused &&
                                 refused.error().message() == "Could not start the configured executable" &&
                                 refused.error().root_message() == "engine is shutting down";
        std::_Exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvandel::automations::runner
