// Temporary git repositories with one commit, and a git that records the
// command lines it is given, for the tests of everything that runs git.
#pragma once

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/source_control/read_only.h"
#include "core/base/util/paths.h"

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

// While alive, "git" on PATH is a script that appends its arguments to a
// log and runs the real git: the exact command lines can be read back.
class RecordingGit {
 public:
  RecordingGit()
      : real_(real_git()),
        path_("PATH", bin_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    // One write per call, so that concurrent runs do not interleave.
    const std::string log_file = log().string();
    const std::string temp = "'" + log_file + ".'$$";
    write_script(bin_ / "git", "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } > " + temp +
                                   "; cat " + temp + " >> '" + log_file + "'; rm -f " + temp + "; exec '" +
                                   real_.string() + "' \"$@\"\n");
  }
  std::filesystem::path log() const { return bin_ / "calls.log"; }
  // Every call so far, each its arguments; the log starts afresh.
  std::vector<std::vector<std::string>> take() const {
    std::vector<std::vector<std::string>> calls;
    if (!std::filesystem::exists(log())) return calls;
    std::string text = read_file(log());
    std::filesystem::remove(log());
    std::vector<std::string> call;
    std::string arg;
    for (char c : text) {
      if (c == '\037') {
        call.push_back(arg);
        arg.clear();
      } else if (c == '\036') {
        calls.push_back(call);
        call.clear();
      } else {
        arg += c;
      }
    }
    return calls;
  }
  // The calls without the fixed leading options every repository run has,
  // nor what a read adds: its options, external diffs and text conversion
  // turned off, and its listing of the filters.
  std::vector<std::vector<std::string>> take_own() const {
    static const std::vector<std::string> fixed = {"--no-pager", "--literal-pathspecs", "-c", "color.ui=false",
                                                   "-c", "core.quotepath=false"};
    static const std::vector<std::string> change = {"-c", "core.fsmonitor=false"};
    static const std::vector<std::string> filters = {"config", "--list", "--name-only", "--null"};
    const std::vector<std::string>& read = source_control::read_options();
    std::vector<std::vector<std::string>> own;
    for (auto call : take()) {
      const bool repository = starts_with(call, fixed);
      if (repository) erase_front(call, fixed.size());
      if (starts_with(call, read)) {
        erase_front(call, read.size());
        if (call == filters) continue;
        if (call.size() >= 3 && call[1] == "--no-ext-diff" && call[2] == "--no-textconv") {
          call.erase(call.begin() + 1, call.begin() + 3);
        }
      } else if (repository && starts_with(call, change)) {
        erase_front(call, change.size());
      } else {
        call.insert(call.begin(), "<without fixed options>");
      }
      own.push_back(std::move(call));
    }
    return own;
  }

 private:
  static bool starts_with(const std::vector<std::string>& call, const std::vector<std::string>& prefix) {
    return call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin());
  }
  static void erase_front(std::vector<std::string>& call, std::size_t count) {
    call.erase(call.begin(), call.begin() + static_cast<std::ptrdiff_t>(count));
  }
  static std::filesystem::path real_git() {
    auto found = util::search_path_list("git", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (!found) throw std::runtime_error("git is not installed");
    return std::filesystem::absolute(*found);
  }
  TempDir bin_;
  std::filesystem::path real_;
  ScopedEnv path_;
};

}  // namespace corvandel::testing
