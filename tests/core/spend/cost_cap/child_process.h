// Real child processes for the pause and resume tests: each leads its own
// process group and is killed and reaped when the test is done with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

class ChildGroup {
 public:
  // Runs `argv` (by default a long `sleep`).
  explicit ChildGroup(std::vector<std::string> argv = {"sleep", "60"}, bool piped_stdout = false) {
    util::Command command(argv.front());
    command.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
        .process_group(0)
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(piped_stdout ? util::Stdio::Piped : util::Stdio::Null);
    auto child = util::spawn(command);
    if (!child) throw std::runtime_error(child.error().full_message());
    child_ = std::move(*child);
  }
  ~ChildGroup() { end(); }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.id()); }
  util::Child& child() { return child_; }

  // Kills the whole group and reaps the leader.
  void end() {
    if (child_.id() <= 1 || ended_) return;  // never kill(-1) or kill(0)
    ended_ = true;
    ::kill(-child_.id(), SIGKILL);
    if (!reaped_) (void)child_.wait();
  }

  // Waits for the leader to report a stop (or a continue) through waitpid;
  // false when it exits instead.
  bool reports(int flag) {
    while (true) {
      int status = 0;
      pid_t got = ::waitpid(child_.id(), &status, flag);
      if (got == -1 && errno == EINTR) continue;
      if (got != child_.id()) return false;
      if ((flag == WUNTRACED && WIFSTOPPED(status)) || (flag == WCONTINUED && WIFCONTINUED(status))) return true;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        reaped_ = true;
        return false;
      }
    }
  }
  bool reports_stopped() { return reports(WUNTRACED); }
  bool reports_continued() { return reports(WCONTINUED); }

 private:
  util::Child child_;
  bool ended_ = false;
  bool reaped_ = false;
};

// The state letter of a process in /proc, or none once it is gone.
inline std::optional<char> proc_state(std::uint32_t pid) {
  const std::string stat = corvandel::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// Effective user id and command name from /proc, to wait for an exec.
inline bool proc_shows(std::uint32_t pid, std::uint32_t uid, const std::string& command) {
  std::ifstream comm_in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(comm_in, comm);
  std::ifstream status_in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status_in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream words(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      words >> real >> effective;
      return effective == uid && comm == command;
    }
  }
  return false;
}


}  // namespace corvandel::testing
