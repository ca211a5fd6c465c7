// The only code of the util module that runs between fork and exec: after
// the fork the child calls async-signal-safe functions only.
#include "core/base/util/spawn_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/util/fd.h"

namespace corvandel::util::detail {

namespace {

[[noreturn]] void report_and_exit(int error_fd) {
  const int errnum = errno;
  ssize_t ignored = ::write(error_fd, &errnum, sizeof errnum);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ForkedExec& exec, pid_t parent, int error_fd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(error_fd);
  // The parent may have ended before the signal was set.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (exec.new_session) {
    if (::setsid() < 0) report_and_exit(error_fd);
  } else if (exec.group && ::setpgid(0, *exec.group) < 0) {
    report_and_exit(error_fd);
  }
  for (const Redirect& redirect : exec.redirects) {
    const int done = redirect.from == redirect.to ? ::fcntl(redirect.to, F_SETFD, 0) : ::dup2(redirect.from, redirect.to);
    if (done < 0) report_and_exit(error_fd);
  }
  if (exec.cwd != nullptr && ::chdir(exec.cwd) < 0) report_and_exit(error_fd);
  ::execve(exec.program, exec.argv, exec.envp);
  report_and_exit(error_fd);
}

Result<pid_t> fork_child(const ForkedExec& exec) {
  Pipe errors = TRY(make_pipe());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(exec, parent, errors.write.get());
  if (pid < 0) return fail(Error::last_os());
  errors.write.reset();
  int errnum = 0;
  ssize_t got;
  do {
    got = ::read(errors.read.get(), &errnum, sizeof errnum);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the pipe closed on exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof errnum)) return fail("the child failed to start");
  return fail(Error::os(errnum));
}

// The thread every such child is forked from. It runs until the process
// ends, with every signal blocked, so no handler of this process runs in a
// child before the child has reset them.
class ForkingThread {
 public:
  static ForkingThread& get() {
    static auto* one = new ForkingThread();  // never destroyed: it must outlive every child
    return *one;
  }

  Result<pid_t> run(const ForkedExec& exec) {
    Job job{&exec, std::nullopt};
    std::unique_lock lock(mutex_);
    // A forked copy of this process (a death test's child) has the object
    // but not its thread.
    if (owner_ != ::getpid()) TRY(start());
    jobs_.push_back(&job);
    queued_.notify_one();
    finished_.wait(lock, [&job] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const ForkedExec* exec;
    std::optional<Result<pid_t>> result;
  };

  Result<void> start() {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& error) {
      return fail(Error::os(error.code().value()).context("could not start the thread that starts children"));
    }
    owner_ = ::getpid();
    return {};
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<pid_t> forked = fork_child(*job->exec);
      lock.lock();
      job->result = std::move(forked);
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  pid_t owner_ = -1;  // the process the thread runs in
};

}  // namespace

Result<pid_t> spawn_ending_with_parent(const ForkedExec& exec) { return ForkingThread::get().run(exec); }

}  // namespace corvandel::util::detail
