#include "core/base/util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "core/base/util/lines.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::process_alive;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until_dead;

// How a command is started: by posix_spawn, or as a child that ends with
// this process, asked for on the main thread (the test's own) or on another
// thread, which hands the start to the thread kept for it.
enum class Form { Plain, EndingWithParent, EndingWithParentFromAThread };

Result<Child> spawn_in(Form form, Command command) {
  if (form == Form::Plain) return spawn(command);
  command.end_with_parent();
  if (form == Form::EndingWithParent) return spawn(command);
  std::optional<Result<Child>> started;
  std::thread([&] { started = spawn(command); }).join();
  return std::move(*started);
}

class Spawn : public ::testing::TestWithParam<Form> {};

std::vector<int> blocked_signals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
  }
  return blocked;
}

// A process's blocked signals as the kernel shows them.
std::string signal_mask_of(pid_t pid) {
  const std::string status = corvandel::testing::proc_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigBlk:\t");
  if (at == std::string::npos) return status;
  return status.substr(at + 8, status.find('\n', at) - at - 8);
}

TEST_P(Spawn, TheChildGetsItsFolderEnvironmentStreamsAndGroup) {
  TempDir dir;
  UniqueFd log = *open_fd((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Command command("sh");
  // Builtins only: on a busy machine each program started costs more than
  // the rest of the test.
  command.arg("-c")
      .arg("pwd; echo \"$SPAWN_VALUE\"; while read -r line; do echo \"$line\"; done; echo oops >&2; exit 3")
      .current_dir(dir.path())
      .env("SPAWN_VALUE", "given")
      .stdin_mode(Stdio::Piped)
      .stdout_mode(Stdio::Piped)
      .stderr_fd(log.get())
      .process_group(0);
  const std::vector<int> blocked_before = blocked_signals();
  auto child = spawn_in(GetParam(), command);
  ASSERT_TRUE(child) << child.error().full_message();
  // The start blocks every signal of its thread only while it runs.
  EXPECT_EQ(blocked_signals(), blocked_before);
  log.reset();
  LineReader out(child->stdout_pipe().get());
  auto first = out.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, dir.path().string());
  // Read from outside once the shell runs the command: a shell that waits
  // for a child blocks every signal, but this one starts none, so its mask
  // is the one it was started with.
  EXPECT_EQ(signal_mask_of(child->id()), "0000000000000000");
  EXPECT_EQ(::getpgid(child->id()), child->id());
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "typed\n", 6));
  child->stdin_pipe().reset();
  std::string rest;
  while (true) {
    auto line = out.next();
    ASSERT_TRUE(line);
    if (!*line) break;
    rest += std::string((*line)->text) + "\n";
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 3);
  EXPECT_EQ(rest, "given\ntyped\n");
  EXPECT_EQ(read_file(dir / "err"), "oops\n");
}

// The pipes and the given file then have the numbers 0, 1 and 2 that the
// child's streams are moved to: each still reaches its own stream.
TEST_P(Spawn, TheStreamsReachTheChildWhenThisProcessHasNoStandardStreams) {
  TempDir dir;
  const std::filesystem::path err_file = dir / "err";
  std::string out_text;
  std::optional<int> status;
  {
    corvandel::testing::StandardStreamsClosed closed;
    UniqueFd log = *open_fd(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Command command("sh");
    command.arg("-c").arg("read -r line; echo \"out $line\"; echo \"err $line\" >&2")
        .stdin_mode(Stdio::Piped)
        .stdout_mode(Stdio::Piped)
        .stderr_fd(log.get());
    auto child = spawn_in(GetParam(), command);
    if (child) {
      log.reset();
      (void)write_all(child->stdin_pipe().get(), "typed\n", 6);
      child->stdin_pipe().reset();
      if (auto read = read_all(child->stdout_pipe().get())) out_text = *read;
      if (auto waited = child->wait()) status = *waited;
    }
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_EQ(out_text, "out typed\n");
  EXPECT_EQ(read_file(err_file), "err typed\n");
}

TEST_P(Spawn, AProgramThatCannotStartIsTheSameError) {
  TempDir dir;
  corvandel::testing::write_file(dir / "plain", "#!/bin/sh\n", 0644);
  struct Case {
    Command command;
    std::string error;
  };
  Command in_missing_folder("/bin/true");
  in_missing_folder.current_dir(dir / "missing");
  const Case cases[] = {
      {Command((dir / "absent").string()), "No such file or directory"},
      {Command((dir / "plain").string()), "Permission denied"},
      {in_missing_folder, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto child = spawn_in(GetParam(), c.command);
    ASSERT_FALSE(child) << c.command.program();
    EXPECT_EQ(child.error().message(), c.error) << c.command.program();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryForm, Spawn,
                         ::testing::Values(Form::Plain, Form::EndingWithParent, Form::EndingWithParentFromAThread),
                         [](const auto& info) {
                           switch (info.param) {
                             case Form::Plain: return std::string("Plain");
                             case Form::EndingWithParent: return std::string("EndingWithParent");
                             case Form::EndingWithParentFromAThread: return std::string("EndingWithParentFromAThread");
                           }
                           return std::string();
                         });

// The kernel ties the parent-death signal to the thread that forked: a
// child started from a thread that ends lives on.
TEST(SpawnEndingWithParent, TheChildOutlivesTheThreadThatStartedIt) {
  Child child;
  std::thread([&child] {
    Command command("/bin/sleep");
    command.arg("1000").stdin_mode(Stdio::Null).end_with_parent();
    auto started = spawn(command);
    ASSERT_TRUE(started) << started.error().full_message();
    child = std::move(*started);
  }).join();
  ASSERT_GT(child.id(), 0);
  auto exited = child.try_wait();
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->has_value());
  EXPECT_TRUE(child.kill());
  EXPECT_TRUE(child.wait());
}

TEST(SpawnEndingWithParent, TheChildEndsWhenItsParentIsKilled) {
  TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  // Forked at this point, so that the child writes where this test reads.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  for (Form form : {Form::EndingWithParent, Form::EndingWithParentFromAThread}) {
    EXPECT_EXIT(
        {
          Command command("/bin/sleep");
          command.arg("1000").stdin_mode(Stdio::Null);
          auto started = spawn_in(form, command);
          if (!started) std::_Exit(1);
          std::ofstream(pid_file) << started->id();
          ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const pid_t orphan = std::stoi(read_file(pid_file));
    wait_until_dead(orphan);
    EXPECT_FALSE(process_alive(orphan));
  }
}

}  // namespace
}  // namespace corvandel::util
