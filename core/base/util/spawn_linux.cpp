// The only code of the util module that runs between the child's start and
// its exec: the child calls async-signal-safe functions only.
#include "core/base/util/spawn_linux.h"

#include <sched.h>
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

#include "core/base/util/child_stack.h"

namespace corvandel::util::detail {

namespace {

// The child's side of the start. It shares this process's memory until it
// execs, so it writes nothing but its own stack and `error`; what it reads
// is laid out here beforehand, so that it runs no code but its own and the
// system calls'.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const Redirect* redirects;
  const Redirect* redirects_end;
  bool new_session;
  bool in_group;
  pid_t group;
  pid_t parent;
  int error = 0;
};

[[noreturn]] CORVANDEL_BEFORE_EXEC void report_and_exit(ChildStart& start) {
  start.error = errno;
  ::_exit(127);
}

CORVANDEL_BEFORE_EXEC int run_child(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(start);
  // The parent may have ended before the signal was set.
  if (::getppid() != start.parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (start.new_session) {
    if (::setsid() < 0) report_and_exit(start);
  } else if (start.in_group && ::setpgid(0, start.group) < 0) {
    report_and_exit(start);
  }
  for (const Redirect* redirect = start.redirects; redirect != start.redirects_end; ++redirect) {
    if (::dup2(redirect->from, redirect->to) < 0) report_and_exit(start);
  }
  if (start.cwd != nullptr && ::chdir(start.cwd) < 0) report_and_exit(start);
  ::execve(start.program, start.argv, start.envp);
  report_and_exit(start);
}

// The child shares this process's memory instead of copying it (a copy of
// a large process costs milliseconds per child), and this thread sleeps
// until the child has run exec or exited: as posix_spawn does.
Result<pid_t> start_child(const ForkedExec& exec, const ChildStack& stack) {
  ChildStart start{exec.program,
                   exec.argv,
                   exec.envp,
                   exec.cwd,
                   exec.redirects.data(),
                   exec.redirects.data() + exec.redirects.size(),
                   exec.new_session,
                   exec.group.has_value(),
                   exec.group.value_or(0),
                   ::getpid()};
  const pid_t pid = ::clone(run_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (pid < 0) return fail(Error::last_os());
  if (start.error == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(Error::os(start.error));
}

// As the forking thread does, with every signal blocked until the child has
// reset the handlers; the main thread's children have a stack of their own.
Result<pid_t> start_from_main_thread(const ForkedExec& exec) {
  static ChildStack* stack = nullptr;  // never unmapped, as the forking thread's
  if (stack == nullptr) stack = new ChildStack(TRY(ChildStack::map()));
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  Result<pid_t> started = start_child(exec, *stack);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// The thread that starts the children of every thread but the main one. It
// runs until the process ends, with every signal blocked, so no handler of
// this process runs in a child before the child has reset them.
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
    // A forked copy keeps the mapping of the process it was copied from.
    if (!stack_) stack_.emplace(TRY(ChildStack::map()));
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
      Result<pid_t> forked = start_child(*job->exec, *stack_);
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
  std::optional<ChildStack> stack_;  // the children's, used by one start at a time
};

}  // namespace

Result<pid_t> spawn_ending_with_parent(const ForkedExec& exec) {
  // The main thread, too, ends only with the process: its children need no
  // hand-off (two thread wake-ups per child on a busy machine).
  if (::gettid() == ::getpid()) return start_from_main_thread(exec);
  return ForkingThread::get().run(exec);
}

}  // namespace corvandel::util::detail
