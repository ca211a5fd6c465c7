// Worker roles of the desktop executable started by whole-process tests:
// a private home and data folders, standard error kept in a file, and the
// standard input a pipe the test holds as the lease a scheduler would.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

// `binary` with `args`, HOME (made here) and CORVANDEL_HOME under `home`,
// XDG data and state folders under `root`, no login-shell probe, standard
// output on the null device. Callers add their own variables and standard
// input.
inline util::Command private_worker_command(const std::string& binary, const std::vector<std::string>& args,
                                            const std::filesystem::path& home, const std::filesystem::path& root) {
  std::filesystem::create_directories(home);
  util::Command command(binary);
  command.args(args)
      .env("HOME", home.string())
      .env("CORVANDEL_HOME", (home / ".corvandel").string())
      .env("XDG_DATA_HOME", (root / "data").string())
      .env("XDG_STATE_HOME", (root / "state").string())
      .env("CORVANDEL_LOGIN_PATH", "1")
      .stdout_mode(util::Stdio::Null);
  return command;
}

// Standard error of a started child goes to `path`, created afresh.
inline util::UniqueFd stderr_file(const std::filesystem::path& path) {
  return util::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// A worker process; its standard input is the lease.
class LeasedWorker {
 public:
  // The lease is kept apart from the child, whose wait would close it.
  LeasedWorker(util::Child child, std::filesystem::path err)
      : child_(std::move(child)), lease_(std::move(child_.stdin_pipe())), err_(std::move(err)) {}

  // Starts `command` with a piped standard input and standard error in `err`.
  static LeasedWorker start(util::Command command, const std::filesystem::path& err) {
    util::UniqueFd err_fd = stderr_file(err);
    command.stdin_mode(util::Stdio::Piped).stderr_fd(err_fd.get());
    auto child = util::spawn(command);
    EXPECT_TRUE(child) << child.error().full_message();
    return LeasedWorker(std::move(*child), err);
  }

  void close_lease() { lease_.reset(); }
  int wait() {
    auto status = child_.wait();
    EXPECT_TRUE(status) << status.error().full_message();
    close_lease();
    return util::exit_code(status.value_or(-1));
  }
  std::string stderr_text() const { return read_file(err_); }

 private:
  util::Child child_;
  util::UniqueFd lease_;
  std::filesystem::path err_;
};

}  // namespace corvandel::testing
