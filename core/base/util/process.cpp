/*
 * Turns a prepared Command into a running process and follows it to its end. Command only collects
 * settings; spawn resolves the environment and the program, opens the streams, and packs it all
 * into one ForkedExec. That goes to posix_spawn, or to a separate fork path for a child that must
 * end with this process. The resulting Child holds the pid and this side's pipe ends. It keeps the
 * wait status once it has it, because the kernel hands that out only once, and its methods look
 * there first.
 */
#include "core/base/util/process.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/spawn_linux.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace corvandel::util {

namespace {

std::optional<std::pair<std::string, std::string>> split_env_entry(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  // An entry without "=" or with an empty name is no variable. Only the first "=" splits: "A=b=c"
  // gives "A" and "b=c", and "A=" gives an empty value.
  if (eq == nullptr || eq == entry) return std::nullopt;
  return std::pair{std::string(entry, eq), std::string(eq + 1)};
}

// Each source moved to a number above the standard streams, so that no move
// onto 0-2 overwrites another; the copies close once the child started.
Result<std::vector<UniqueFd>> lift_above_standard_streams(std::vector<detail::Redirect>& redirects) {
  std::vector<UniqueFd> copies(redirects.size());
  for (std::size_t i = 0; i < redirects.size(); ++i) {
    // Suppose the moves are 1 to 0 and then 0 to 1: the first would overwrite the source of the
    // second. Once both sources lie above 2, the order no longer matters between different
    // streams.
    redirects[i].from = TRY(above_standard_streams(redirects[i].from, copies[i]));
  }
  return copies;
}

}  // namespace

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::current_dir(std::filesystem::path folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  for (auto& [key, current] : env_ops_) {
    if (key == name) {
      // Overwriting in place keeps one entry per name and its first position.
      current = std::move(value);
      return *this;
    }
  }
  env_ops_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  for (auto& [key, current] : env_ops_) {
    if (key == name) {
      current.reset();
      return *this;
    }
  }
  // The empty entry must be stored even for a name never set here, since it is what hides the
  // inherited variable.
  env_ops_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  inherit_env_ = false;
  // Settings made after this call still count, so the order of the builder calls matters.
  env_ops_.clear();
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  for (const auto& [key, value] : env_ops_) {
    // A removed name ends the search here with no value and does not fall through to the inherited
    // one.
    if (key == name) return value;
  }
  if (!inherit_env_) return std::nullopt;
  return env_var(name);
}

std::vector<std::string> Command::resolved_env() const {
  std::vector<std::string> out;
  auto overridden = [&](const std::string& name) {
    return std::any_of(env_ops_.begin(), env_ops_.end(),
                       [&](const auto& op) { return op.first == name; });
  };
  if (inherit_env_) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      auto pair = split_env_entry(*entry);
      // Inherited entries with a setting or removal are left out, so a PATH set on the command
      // appears once, with the new value. The original text is passed on unchanged.
      if (pair && !overridden(pair->first)) out.emplace_back(*entry);
    }
  }
  for (const auto& [key, value] : env_ops_) {
    if (value) out.push_back(key + "=" + *value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Command::explicit_env() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : env_ops_) {
    // Removals have no value to show and are skipped.
    if (value) out.emplace_back(key, *value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> environment_vars() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (auto pair = split_env_entry(*entry)) out.push_back(std::move(*pair));
  }
  return out;
}

Result<std::optional<int>> Child::try_wait() {
  // After a successful waitpid the pid is free for reuse, so the kernel must not be asked again.
  if (status_) return status_;
  if (pid_ <= 0) return fail(Error::os(ECHILD));  // waitpid(-1) would reap any child
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(Error::last_os());
  // Zero means the child is still running: a success holding an empty optional, distinct from an
  // error.
  if (got == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

// Does not read the output pipes. A child that fills one blocks until somebody drains it, so a
// caller with piped output must read it before or while waiting.
Result<int> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(Error::os(ECHILD));
  stdin_.reset();  // a child reading its input must see end of file
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(Error::last_os());
  status_ = status;
  return status;
}

Result<void> Child::kill() {
  // A reaped child's number may already belong to another process, so nothing is sent and the call
  // succeeds. A killed child still has to be collected with wait or try_wait.
  if (status_) return {};
  if (pid_ <= 0) return fail(Error::os(ESRCH));  // kill(-1) would signal every process
  if (::kill(pid_, SIGKILL) != 0) return fail(Error::last_os());
  return {};
}

int exit_code(int wait_status) {
  // A child that calls exit(3) has the raw status 768 and gives 3; one ended by SIGKILL gives -1.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

// posix_spawn gives every setting we need (new group or session, working
// folder, standard streams) without code of our own between fork and exec;
// only a child that must end with this process is forked by our own code.
class Spawner {
 public:
  static Result<Child> spawn(const Command& command) {
    // `envp` below points into these strings, so they must stay unchanged until the child has
    // started.
    std::vector<std::string> env_strings = command.resolved_env();
    std::string program = TRY(resolve_program(command));

    // The child's ends close when this function returns. If this process kept the write end of an
    // output pipe, its reader would never see end of file.
    Pipe in, out, err;
    UniqueFd null_fd;
    auto need_null = [&](Stdio mode) { return mode == Stdio::Null; };
    if (need_null(command.stdin_) || need_null(command.stdout_) || need_null(command.stderr_)) {
      // Opened for reading and writing, so one descriptor serves input and output alike.
      null_fd = TRY(open_fd("/dev/null", O_RDWR));
    }
    if (command.stdin_ == Stdio::Piped) in = TRY(make_pipe());
    if (command.stdout_ == Stdio::Piped) out = TRY(make_pipe());
    if (command.stderr_ == Stdio::Piped) err = TRY(make_pipe());

    // In this order: a given descriptor overrides its stream's mode.
    std::vector<detail::Redirect> redirects;
    // Inherit adds no entry, which leaves the child with this process's own stream.
    auto route = [&](Stdio mode, int target, const UniqueFd& pipe_end) {
      if (mode == Stdio::Null) redirects.push_back({null_fd.get(), target});
      if (mode == Stdio::Piped) redirects.push_back({pipe_end.get(), target});
    };
    route(command.stdin_, 0, in.read);
    route(command.stdout_, 1, out.write);
    route(command.stderr_, 2, err.write);
    if (command.stdin_fd_ >= 0) redirects.push_back({command.stdin_fd_, 0});
    if (command.stdout_fd_ >= 0) redirects.push_back({command.stdout_fd_, 1});
    if (command.stderr_fd_ >= 0) redirects.push_back({command.stderr_fd_, 2});
    // Rewrites the sources inside `redirects`; the returned copies must live until the child has
    // started, or the numbers would be closed.
    const std::vector<UniqueFd> lifted = TRY(lift_above_standard_streams(redirects));

    std::vector<char*> argv;
    // The child sees the name as the caller gave it, not the path found for it.
    argv.push_back(const_cast<char*>(command.program_.c_str()));
    for (const auto& a : command.args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    detail::ForkedExec exec;
    exec.program = program.c_str();
    exec.argv = argv.data();
    exec.envp = envp.data();
    exec.cwd = command.cwd_ ? command.cwd_->c_str() : nullptr;
    exec.redirects = std::move(redirects);
    exec.new_session = command.new_session_;
    exec.group = command.pgid_;
    const pid_t pid =
        command.ends_with_parent_ ? TRY(detail::spawn_ending_with_parent(exec)) : TRY(posix_spawn_exec(exec));
    return Child(pid, std::move(in.write), std::move(out.read), std::move(err.read));
  }

 private:
  static Result<pid_t> posix_spawn_exec(const detail::ForkedExec& exec) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Frees both objects on the error return as well as on success.
    struct Cleanup {
      posix_spawn_file_actions_t* a;
      posix_spawnattr_t* b;
      ~Cleanup() {
        posix_spawn_file_actions_destroy(a);
        posix_spawnattr_destroy(b);
      }
    } cleanup{&actions, &attr};
    // The actions run in the child in the order added, so a later entry for the same stream wins.
    for (const detail::Redirect& redirect : exec.redirects) {
      posix_spawn_file_actions_adddup2(&actions, redirect.from, redirect.to);
    }
    if (exec.cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, exec.cwd);

    // Blocked and ignored signals survive an exec. Clearing the mask and resetting the handlers
    // keeps this process's choices, such as an ignored SIGPIPE, from the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session takes precedence over a group: its leader already leads a new group, and setpgid
    // refuses to move a session leader.
    if (exec.new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (exec.group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, *exec.group);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exec.program, &actions, &attr, exec.argv, exec.envp);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return fail(Error::os(rc));
    return pid;
  }

  static Result<std::string> resolve_program(const Command& command) {
    const std::string& name = command.program_;
    if (name.empty()) return fail(Error::os(ENOENT));
    if (name.find('/') != std::string::npos) {
      if (command.cwd_ && name.front() != '/') return (*command.cwd_ / name).string();
      return name;
    }
    // The fallback list applies when the child will have no PATH, for instance after env_clear.
    const std::string path = command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    // The child starts in its own folder, where relative entries then count from.
    const std::filesystem::path folder = command.cwd_.value_or(std::filesystem::path());
    if (auto found = search_path_list(name, path, folder)) return found->string();
    return fail(Error::os(ENOENT));
  }
};

// Command names Spawner as its friend, so the private settings can be read there but not in this
// function.
Result<Child> spawn(const Command& command) { return Spawner::spawn(command); }

}  // namespace corvandel::util
