// The only code of the terminal module that runs between fork and exec.
// posix_spawn cannot make the child take a controlling terminal
// (setsid + TIOCSCTTY), so this file starts the child itself, the way
// posix_spawn does: on a stack of its own, sharing the parent's memory
// until the exec (CLONE_VM | CLONE_VFORK). A fork would copy the page
// tables of the whole window and turn every page the window writes
// meanwhile into a copy, for a child that only makes a few system calls.
// The child calls async-signal-safe functions only and writes nothing the
// parent reads; its signal handlers, descriptors and folder are its own
// copies (no CLONE_SIGHAND, CLONE_FILES or CLONE_FS).
#include "core/terminal/terminal/pty_spawn_linux.h"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "core/base/util/child_stack.h"
#include "core/base/util/fd.h"

namespace corvandel::terminal::detail {

namespace {

// The child step that failed, reported through the error pipe.
enum class Step : int { Setsid, ControllingTerminal, StandardStreams, WorkingFolder, Exec };

struct ChildFailure {
  Step step;
  int errnum;
};

[[noreturn]] CORVANDEL_BEFORE_EXEC void report_and_exit(int error_fd, Step step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(error_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

struct ChildStart {
  int slave_fd;
  int error_fd;
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
};

[[noreturn]] CORVANDEL_BEFORE_EXEC void run_child(const ChildStart& start) {
  const int slave_fd = start.slave_fd;
  const int error_fd = start.error_fd;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (::setsid() < 0) report_and_exit(error_fd, Step::Setsid);
  if (::ioctl(slave_fd, TIOCSCTTY, 0) < 0) report_and_exit(error_fd, Step::ControllingTerminal);
  for (int stream = 0; stream <= 2; ++stream) {
    if (::dup2(slave_fd, stream) < 0) report_and_exit(error_fd, Step::StandardStreams);
  }
  if (::chdir(start.cwd) < 0) report_and_exit(error_fd, Step::WorkingFolder);
  ::execve(start.program, start.argv, start.envp);
  report_and_exit(error_fd, Step::Exec);
}

CORVANDEL_BEFORE_EXEC int child_entry(void* start) { run_child(*static_cast<const ChildStart*>(start)); }

std::vector<char*> c_strings(const std::vector<std::string>& values) {
  std::vector<char*> out;
  out.reserve(values.size() + 1);
  for (const auto& value : values) out.push_back(const_cast<char*>(value.c_str()));
  out.push_back(nullptr);
  return out;
}

Error step_error(const ChildFailure& failure, const SlaveExec& exec) {
  Error error = Error::os(failure.errnum);
  switch (failure.step) {
    case Step::Setsid: return std::move(error).context("could not start a new terminal session");
    case Step::ControllingTerminal: return std::move(error).context("could not take the terminal as controlling terminal");
    case Step::StandardStreams: return std::move(error).context("could not connect the terminal");
    case Step::WorkingFolder: return std::move(error).context("could not enter " + exec.cwd);
    case Step::Exec: return std::move(error).context("could not execute " + exec.program);
  }
  return error;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Blocks every signal for the lifetime of the value, so that no handler of
// this process runs in the child before the child has reset them.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

Result<pid_t> spawn_on_slave(const SlaveExec& exec, int slave_fd) {
  std::vector<char*> argv = c_strings(exec.argv);
  std::vector<char*> envp = c_strings(exec.env);
  util::Pipe errors = TRY(util::make_pipe());
  util::UniqueFd slave_copy;
  util::UniqueFd error_copy;
  const int slave = TRY(util::above_standard_streams(slave_fd, slave_copy));
  const int report = TRY(util::above_standard_streams(errors.write.get(), error_copy));
  util::ChildStack stack = TRY(util::ChildStack::map());
  const ChildStart start{slave, report, exec.program.c_str(), argv.data(), envp.data(), exec.cwd.c_str()};

  pid_t pid;
  {
    BlockedSignals blocked;
    // Returns once the child has executed the program or exited.
    pid = ::clone(child_entry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildStart*>(&start));
  }
  if (pid < 0) return fail(Error::last_os());

  errors.write.reset();
  error_copy.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errors.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the pipe closed on exec
  reap(pid);
  if (got != static_cast<ssize_t>(sizeof failure)) return fail(Error::msg("the terminal child failed to start"));
  return fail(step_error(failure, exec));
}

}  // namespace corvandel::terminal::detail
