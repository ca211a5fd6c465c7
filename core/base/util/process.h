// Prepared commands and child processes: the one way this program starts
// another program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

enum class Stdio { Inherit, Null, Piped };

// A program with its arguments, working folder, environment and standard
// streams, not yet started. The environment is this process's environment
// (unless cleared) with the command's own settings and removals on top.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& current_dir(std::filesystem::path folder);

  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  // Drops the inherited environment and everything set so far.
  Command& env_clear();

  Command& stdin_mode(Stdio mode) { stdin_ = mode; return *this; }
  Command& stdout_mode(Stdio mode) { stdout_ = mode; return *this; }
  Command& stderr_mode(Stdio mode) { stderr_ = mode; return *this; }
  // Gives the child a copy of an open descriptor as its standard input,
  // output or error (a request file, a log file); the caller keeps `fd` open
  // until spawn returns.
  Command& stdin_fd(int fd) { stdin_fd_ = fd; return *this; }
  Command& stdout_fd(int fd) { stdout_fd_ = fd; return *this; }
  Command& stderr_fd(int fd) { stderr_fd_ = fd; return *this; }

  // Puts the child in process group `pgid`; 0 makes it lead a new group.
  Command& process_group(pid_t pgid) { pgid_ = pgid; return *this; }
  // Makes the child lead a new session (and group) without a terminal.
  Command& new_session() { new_session_ = true; return *this; }
  // The child is killed (SIGKILL) when this process ends, however it ends:
  // the kernel's parent-death signal, set in the child before it starts.
  Command& end_with_parent() { ends_with_parent_ = true; return *this; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  bool inherits_env() const { return inherit_env_; }
  bool starts_session() const { return new_session_; }
  bool ends_with_parent() const { return ends_with_parent_; }
  std::optional<pid_t> group() const { return pgid_; }

  // The value the child will see for `name`, or none.
  std::optional<std::string> env_value(const std::string& name) const;
  // The child's whole environment as NAME=VALUE entries.
  std::vector<std::string> resolved_env() const;
  // Variables set on the command itself, in the order first set.
  std::vector<std::pair<std::string, std::string>> explicit_env() const;

 private:
  friend class Spawner;
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  bool inherit_env_ = true;
  // name -> value, or none for a removal; kept in order of first setting.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_ops_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  int stdin_fd_ = -1;   // overrides stdin_ when set
  int stdout_fd_ = -1;  // overrides stdout_ when set
  int stderr_fd_ = -1;  // overrides stderr_ when set
  std::optional<pid_t> pgid_;
  bool new_session_ = false;
  bool ends_with_parent_ = false;
};

// A started child. Like a process handle of the standard library of other
// languages, dropping it neither kills nor waits: owners that must not leave
// a zombie call wait() (process_group::OwnedGroup does).
class Child {
 public:
  Child() = default;
  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;

  pid_t id() const { return pid_; }
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // The raw wait status once the child has exited, without blocking.
  Result<std::optional<int>> try_wait();
  // Blocks until the child exits; returns the raw wait status.
  Result<int> wait();
  // SIGKILL to the child itself unless it has been reaped.
  Result<void> kill();
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// This process's environment as (name, value) pairs of raw bytes, in the
// order the operating system lists them, read at the moment of the call.
std::vector<std::pair<std::string, std::string>> environment_vars();

// Starts the command. A program name without "/" is looked up on the PATH
// the child will see.
Result<Child> spawn(const Command& command);

// The exit code of a raw wait status: the exit status, or -1 for a signal.
int exit_code(int wait_status);

}  // namespace corvandel::util
