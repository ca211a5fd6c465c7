// A temporary git repository with one commit, for the gate's tests and the
// gate commands' harness test.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

// Runs git in the folder; its standard output, or a thrown failure.
inline std::string git_in(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  util::Command command("git");
  command.args(args).current_dir(folder);
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
  auto child = util::spawn(command);
  if (!child) throw std::runtime_error(child.error().full_message());
  auto out = util::read_all(child->stdout_pipe().get());
  auto status = child->wait();
  if (!out || !status || util::exit_code(*status) != 0) throw std::runtime_error("git failed: " + args.front());
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return *out;
}

// A repository at `<temp>/repo` whose first commit holds "tracked.txt".
// Its own identity: the gate commits with what git's configuration gives.
class GitRepo {
 public:
  explicit GitRepo(const std::string& name = "repo") : root_(dir_ / name) { init(root_); }

  static void init(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    git_in(root, {"init", "-q", "-b", "main"});
    git_in(root, {"config", "user.name", "Gate Test"});
    git_in(root, {"config", "user.email", "gate@example.invalid"});
    git_in(root, {"config", "commit.gpgsign", "false"});
    write_file(root / "tracked.txt", "first\n");
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "first"});
  }

  const std::filesystem::path& root() const { return root_; }
  const TempDir& dir() const { return dir_; }
  std::string git(const std::vector<std::string>& args) const { return git_in(root_, args); }
  std::string head() const { return git({"rev-parse", "HEAD"}); }
  std::string status() const { return git({"status", "--porcelain", "--untracked-files=all"}); }
  void write(const std::string& relative, const std::string& content) const { write_file(root_ / relative, content); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace corvandel::testing
