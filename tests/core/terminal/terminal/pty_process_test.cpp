// Programs in real Linux pseudo-terminals.
#include "core/terminal/terminal/pty_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/base/util/child_stack.h"
#include "tests/support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace corvandel::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

PtyCommand shell_command(const std::string& script) { return PtyCommand::program("/bin/sh", {"-c", script}); }

std::pair<PtyProcess, PtyReader> spawn_ok(PtyCommand command, const fs::path& cwd, std::uint16_t cols = 80,
                                          std::uint16_t rows = 24) {
  auto spawned = PtyProcess::spawn(std::move(command), cwd, cols, rows);
  if (!spawned) ADD_FAILURE() << spawned.error().full_message();
  return std::move(*spawned);
}

// Everything the program writes, until the reader reports the end.
template <class Reader>
std::string read_to_end(Reader& reader) {
  std::string out;
  char buffer[4096];
  while (true) {
    auto n = reader.read(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().full_message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Reads until `needle` shows up (or the output ends), for programs that
// keep running.
std::string read_until(PtyReader& reader, const std::string& needle) {
  std::string out;
  while (out.find(needle) == std::string::npos) {
    char buffer[4096];
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

std::optional<std::uint32_t> wait_exit(PtyChild& child) {
  auto code = child.wait();
  if (!code) {
    ADD_FAILURE() << code.error().full_message();
    return std::nullopt;
  }
  return *code;
}

// The pid a script printed after `name=`.
pid_t printed_pid(const std::string& out, const std::string& name) {
  auto at = out.find(name + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << name << " in " << out;
    return -1;
  }
  return std::stoi(out.substr(at + name.size() + 1));
}

TEST(PtyProcess, EndOfOutputIsEioTurnedIntoEndOfStreamAndTheChildIsReapedOnce) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("printf 'hello\\n'; exit 3"), dir.path());
  EXPECT_EQ(read_to_end(reader), "hello\r\n");
  pid_t pid = static_cast<pid_t>(*process.child->process_id());

  EXPECT_EQ(wait_exit(*process.child), 3u);
  // Reaped by the first answer: the code is kept, and the pid is no
  // longer a child of ours that anyone else could reap or signal.
  EXPECT_EQ(*process.child->try_wait(), 3u);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The terminal then has one of the numbers 0-2 its program's streams are
// moved to: all three still are the terminal, and a failure is still told.
TEST(PtyProcess, AProcessWithNoStandardStreamsGivesTheProgramItsTerminalAndItsErrors) {
  corvandel::testing::TempDir dir;
  std::string out;
  std::optional<std::uint32_t> code;
  std::optional<int> refusal;
  corvandel::testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  {
    corvandel::testing::StandardStreamsClosed closed;
    const char* script = "printf 'in '; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && printf 'terminal' >&2";
    auto spawned = PtyProcess::spawn(shell_command(script), dir.path(), 80, 24);
    if (spawned) {
      out = read_to_end(spawned->second);
      code = wait_exit(*spawned->first.child);
    }
    auto refused = PtyProcess::spawn(PtyCommand::program("./not-executable"), dir.path(), 80, 24);
    if (!refused && refused.error().io_error() != nullptr) refusal = refused.error().io_error()->os_code;
  }
  EXPECT_EQ(out, "in terminal");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(refusal, EACCES);
}

TEST(PtyProcess, ChildLeadsASessionWithTheTerminalAsControllingTerminal) {
  corvandel::testing::TempDir dir;
  // /dev/tty opens only for a process with a controlling terminal; the
  // session id (field 6 of stat) equals the pid of a session leader.
  auto [process, reader] = spawn_ok(
      shell_command("printf ctty > /dev/tty && set -- $(cat /proc/$$/stat) && [ \"$6\" = \"$$\" ] && printf ' leader'"),
      dir.path());
  EXPECT_EQ(read_to_end(reader), "ctty leader");
  EXPECT_EQ(wait_exit(*process.child), 0u);
}

// The child shares the parent's memory until it executes the program: what
// it changes for itself (handlers, folder, descriptors) must stay its own.
TEST(PtyProcess, ChildRunsInTheFolderWithExactlyTheCommandEnvironmentAndDefaultSignalsAndTheParentKeepsItsOwn) {
  corvandel::testing::TempDir dir;
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  const fs::path parent_folder = fs::current_path();
  struct stat parent_stdin {};
  const bool had_stdin = ::fstat(STDIN_FILENO, &parent_stdin) == 0;

  PtyCommand command = shell_command("pwd; echo \"FOO=$FOO HOME=${HOME-unset}\"; grep SigIgn /proc/self/status");
  command.set_env("FOO", "bar");
  command.remove_env("HOME");
  auto [process, reader] = spawn_ok(std::move(command), dir.path());
  std::string out = read_to_end(reader);
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  ::sigaction(SIGPIPE, &saved, nullptr);

  EXPECT_EQ(after.sa_handler, SIG_IGN);
  EXPECT_EQ(fs::current_path(), parent_folder);
  struct stat stdin_now {};
  EXPECT_EQ(::fstat(STDIN_FILENO, &stdin_now) == 0, had_stdin);
  if (had_stdin) {
    EXPECT_EQ(stdin_now.st_ino, parent_stdin.st_ino);
  }

  EXPECT_NE(out.find(fs::canonical(dir.path()).string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FOO=bar HOME=unset"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  wait_exit(*process.child);
}

TEST(PtyProcess, BackgroundProcessHoldingTheTerminalDoesNotHideTheExit) {
  corvandel::testing::TempDir dir;
  // The background job ignores the hang-up that the session leader's exit
  // sends, so it keeps the slave open: the terminal reports no EIO while
  // it lives. The output ends all the same, while the holder still runs.
  auto [process, reader] =
      spawn_ok(shell_command("trap '' HUP; sleep 300 & echo \"holder=$!\"; exit 7"), dir.path());
  ProgramOutputReader output(std::move(reader), process.child);
  std::string out = read_to_end(output);

  EXPECT_EQ(wait_exit(*process.child), 7u);
  pid_t holder = printed_pid(out, "holder");
  ASSERT_GT(holder, 0);
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder should still be running";
  ::kill(holder, SIGKILL);
}

TEST(PtyProcess, BackgroundProcessFloodingTheTerminalDoesNotHideTheExit) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(
      shell_command("trap '' HUP; (while echo spam; do :; done) & echo \"holder=$!\"; sleep 0.2; exit 6"), dir.path());
  ProgramOutputReader output(std::move(reader), process.child);
  // The holder writes for ever: only the drain limit ends the output.
  std::string out = read_to_end(output);
  EXPECT_EQ(wait_exit(*process.child), 6u);
  pid_t holder = printed_pid(out, "holder");
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
}

TEST(PtyProcess, ProgramOutputReaderKeepsAllOutputOfAProgramThatEndsNormally) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"),
                                    dir.path());
  ProgramOutputReader output(std::move(reader), process.child);
  std::string out = read_to_end(output);
  EXPECT_NE(out.find("line0\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("line1999\r\n")) << out.substr(out.size() > 40 ? out.size() - 40 : 0);
  EXPECT_EQ(wait_exit(*process.child), 0u);
}

// On a busy machine the reader may still be far behind when the program
// ends: what the terminal holds then is the program's, and is read whole.
TEST(PtyProcess, ProgramOutputReaderReadsWhatTheTerminalHeldAtTheExitHoweverLate) {
  corvandel::testing::TempDir dir;
  // Small enough for the terminal's buffers: the program ends before any of
  // it is read.
  auto [process, reader] = spawn_ok(shell_command("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"),
                                    dir.path());
  EXPECT_EQ(wait_exit(*process.child), 0u);
  // The time to drain is over at the first read.
  ProgramOutputReader output(std::move(reader), process.child, 0ms);
  std::string out = read_to_end(output);
  EXPECT_TRUE(out.starts_with("line0\r\n")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("line1999\r\n")) << out.substr(out.size() > 40 ? out.size() - 40 : 0);
}

TEST(PtyProcess, TerminalSizeAtSpawnRaisesZeroToOne) {
  struct Case {
    std::uint16_t cols, rows;
    std::string expected;
  };
  for (const auto& c : {Case{0, 0, "1 1"}, Case{120, 40, "40 120"}}) {
    corvandel::testing::TempDir dir;
    auto [process, reader] = spawn_ok(shell_command("stty size"), dir.path(), c.cols, c.rows);
    EXPECT_EQ(read_to_end(reader), c.expected + "\r\n") << c.cols << "x" << c.rows;
    wait_exit(*process.child);
  }
}

TEST(PtyProcess, InputReachesTheProgramAndResizeChangesTheTerminalSize) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("stty -echo; echo ready; read line; echo \"got:$line\"; stty size"),
                                    dir.path());
  ASSERT_NE(read_until(reader, "ready").find("ready"), std::string::npos);
  ASSERT_TRUE(process.master.resize(terminal_size(100, 0)));
  ASSERT_TRUE(process.writer.write_all("hi there\n"));
  ASSERT_TRUE(process.writer.flush());
  std::string out = read_to_end(reader);
  EXPECT_NE(out.find("got:hi there\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 100\r\n"), std::string::npos) << out;
  EXPECT_EQ(wait_exit(*process.child), 0u);
}

TEST(PtyProcess, SpawnRefusesAFolderThatIsNotAnAbsoluteExistingDirectory) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_file(dir / "file", "x");
  fs::create_directory(dir / "gone");
  fs::remove(dir / "gone");
  for (const fs::path& cwd : {fs::path("relative"), dir / "gone", dir / "file"}) {
    auto spawned = PtyProcess::spawn(shell_command("touch started"), cwd, 80, 24);
    ASSERT_FALSE(spawned) << cwd;
    EXPECT_EQ(spawned.error().full_message(), "workspace is no longer a valid absolute directory");
  }
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(PtyProcess, ProgramThatCannotStartFailsWithLaunchContext) {
  corvandel::testing::TempDir dir;
  auto missing = PtyProcess::spawn(PtyCommand::program("no-such-program-anywhere"), dir.path(), 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not launch terminal");

  corvandel::testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  auto refused = PtyProcess::spawn(PtyCommand::program("./not-executable"), dir.path(), 80, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not launch terminal");
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->os_code, EACCES);
}

// Leaves the sanitizer's marks on a freed mapping of a child stack's size,
// where the next child's stack is likely mapped: an ended thread's or
// child's frames leave them so. Nothing to leave in a plain build.
void leave_marked_stack() {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t size = util::ChildStack::kSize + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  __asan_poison_memory_region(mapped, size);
  ::munmap(mapped, size);
#endif
}

// A child runs the same few steps up to its program however the stack it
// starts on was used before, and reports a program it cannot run.
TEST(PtyProcess, AChildStartsAndReportsCleanlyOnAStackThatWasUsedBefore) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  for (int round = 0; round < 3; ++round) {
    leave_marked_stack();
    auto [process, reader] = spawn_ok(shell_command("printf ran; exit 7"), dir.path());
    EXPECT_EQ(read_to_end(reader), "ran") << round;
    EXPECT_EQ(wait_exit(*process.child), 7u) << round;

    leave_marked_stack();
    auto refused = PtyProcess::spawn(PtyCommand::program("./not-executable"), dir.path(), 80, 24);
    ASSERT_FALSE(refused) << round;
    ASSERT_NE(refused.error().io_error(), nullptr) << round;
    EXPECT_EQ(refused.error().io_error()->os_code, EACCES) << round;
  }
}

TEST(PtyProcess, ProgramNameIsLookedUpOnTheCommandsPath) {
  corvandel::testing::TempDir dir;
  corvandel::testing::write_script(dir / "bin" / "hello-tool", "printf tool-ran");
  PtyCommand command = PtyCommand::program("hello-tool");
  command.set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  auto [process, reader] = spawn_ok(std::move(command), dir.path());
  EXPECT_EQ(read_to_end(reader), "tool-ran");
  wait_exit(*process.child);
}

TEST(PtyProcess, DefaultProgramIsTheShellStartedAsLoginShell) {
  corvandel::testing::TempDir dir;
  PtyCommand command = PtyCommand::default_program();
  command.set_env("SHELL", "/bin/sh");
  command.set_env("HOME", dir.path().string());  // no profile of the user's
  auto [process, reader] = spawn_ok(std::move(command), dir.path());
  ASSERT_TRUE(process.writer.write_all("echo \"zero=$0\"; exit 4\n"));
  std::string out = read_to_end(reader);
  EXPECT_NE(out.find("zero=-sh\r\n"), std::string::npos) << out;
  EXPECT_EQ(wait_exit(*process.child), 4u);
}

TEST(PtyProcess, DropHangsUpAChildThatExitsOnSighupWithoutKillingIt) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("echo up; exec sleep 30"), dir.path());
  read_until(reader, "up");
  auto child = process.child;
  { PtyProcess dropped = std::move(process); }
  EXPECT_EQ(wait_exit(*child), 128u + SIGHUP);
}

TEST(PtyProcess, DropKillsAChildThatIgnoresSighupAfterAboutTwoHundredMilliseconds) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("trap '' HUP; echo up; while :; do sleep 1; done"), dir.path());
  read_until(reader, "up");
  auto child = process.child;
  auto started = Clock::now();
  { PtyProcess dropped = std::move(process); }
  EXPECT_GE(Clock::now() - started, 190ms);
  EXPECT_EQ(wait_exit(*child), 128u + SIGKILL);
}

TEST(PtyProcess, DropOfAnExitedChildReturnsAtOnceAndKeepsItsCode) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("exit 5"), dir.path());
  read_to_end(reader);
  auto child = process.child;
  ASSERT_EQ(wait_exit(*child), 5u);
  { PtyProcess dropped = std::move(process); }
  EXPECT_EQ(*child->try_wait(), 5u);
}

// The stop ends the child's process group, where the programs it started
// run unless they made groups of their own. Each member here ignores the
// hang-up and would write its file once it outlived the stop.
TEST(PtyProcess, DropEndsTheProcessGroupWithProgramsThatIgnoreTheHangUp) {
  struct Case {
    const char* name;
    const char* leader;  // what the child itself does with the hang-up
  };
  for (const Case& c : {Case{"leader ends on the hang-up", ""}, Case{"leader ignores it too", "trap '' HUP; "}}) {
    SCOPED_TRACE(c.name);
    corvandel::testing::TempDir dir;
    fs::path survived = dir / "survived";
    std::string member = "(trap '' HUP; sleep 2; touch '" + survived.native() + "') & echo \"member=$!\"; ";
    auto [process, reader] = spawn_ok(shell_command(std::string(c.leader) + member + "wait"), dir.path());
    pid_t member_pid = printed_pid(read_until(reader, "\n"), "member");
    ASSERT_GT(member_pid, 0);
    auto child = process.child;
    { PtyProcess dropped = std::move(process); }
    corvandel::testing::wait_until_dead(member_pid);
    EXPECT_FALSE(fs::exists(survived)) << "the member outlived the stop";
    wait_exit(*child);
  }
}

TEST(PtyProcess, InputThatTheProgramDoesNotReadEndsWhenTheProcessIsDropped) {
  corvandel::testing::TempDir dir;
  // In raw mode nothing is discarded: a full input queue makes writes wait.
  // The program takes the first keystrokes only, so the write is under way
  // once it says so and then waits for room that never comes.
  auto [process, reader] =
      spawn_ok(shell_command("stty raw -echo; echo up; head -c 1 >/dev/null; echo took; exec sleep 30"), dir.path());
  read_until(reader, "up");
  PtyWriter writer = process.writer;
  std::optional<Result<void>> written;
  std::atomic<bool> finished{false};
  std::thread typist([&] {
    written = writer.write_all(std::string(1 << 20, 'x'));
    finished = true;
  });
  read_until(reader, "took");
  EXPECT_FALSE(finished) << "the write should still be waiting for room";

  { PtyProcess dropped = std::move(process); }
  typist.join();
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
}

// The window's main thread reads a tab's terminal only when it is ready,
// and must never block in the read.
TEST(PtyReader, ReadNowTakesWhatIsThereWithoutWaitingAndZeroAtTheEnd) {
  corvandel::testing::TempDir dir;
  auto [process, reader] = spawn_ok(shell_command("stty -echo; echo ready; read line; echo \"got $line\""), dir.path());
  read_until(reader, "ready\r\n");
  char buffer[256];
  auto nothing = reader.read_now(buffer);
  ASSERT_TRUE(nothing) << nothing.error().full_message();
  EXPECT_FALSE(nothing->has_value()) << "the program waits for its line and has written nothing";

  ASSERT_TRUE(process.writer.write_all("x\n"));
  std::string shown;
  for (;;) {
    struct pollfd waiting {reader.raw_fd(), POLLIN, 0};
    ASSERT_GE(::poll(&waiting, 1, -1), 0);
    auto read = reader.read_now(buffer);
    ASSERT_TRUE(read) << read.error().full_message();
    if (!read->has_value()) continue;
    if (**read == 0) break;
    shown.append(buffer, **read);
  }
  EXPECT_EQ(shown, "got x\r\n");
  wait_exit(*process.child);
}

}  // namespace
}  // namespace corvandel::terminal
