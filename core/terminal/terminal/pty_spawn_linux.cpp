// The only code of the terminal module that runs between fork and exec.
// posix_spawn cannot make the child take a controlling terminal
// (setsid + TIOCSCTTY), so this file forks itself; after the fork the child
// calls async-signal-safe functions only.
#include "core/terminal/terminal/pty_spawn_linux.h"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/util/fd.h"

namespace corvandel::terminal::detail {

namespace {

// The child step that failed, reported through the error pipe.
enum class Step : int { Setsid, ControllingTerminal, StandardStreams, WorkingFolder, Exec };

struct ChildFailure {
  Step step;
  int errnum;
};

[[noreturn]] void report_and_exit(int error_fd, Step step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(error_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(int slave_fd, int error_fd, const char* program, char* const* argv, char* const* envp,
                            const char* cwd) {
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
  if (::chdir(cwd) < 0) report_and_exit(error_fd, Step::WorkingFolder);
  ::execve(program, argv, envp);
  report_and_exit(error_fd, Step::Exec);
}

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

  pid_t pid;
  {
    BlockedSignals blocked;
    pid = ::fork();
    if (pid == 0) {
      run_child(slave_fd, errors.write.get(), exec.program.c_str(), argv.data(), envp.data(), exec.cwd.c_str());
    }
  }
  if (pid < 0) return fail(Error::last_os());

  errors.write.reset();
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
