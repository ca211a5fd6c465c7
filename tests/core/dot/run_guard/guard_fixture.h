// The commit guard's tests: results unwrapped into values or messages, and
// a git on PATH that does something of its own around one command, the way
// a concurrent writer or a strange git would.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/dot/run_guard/run_guard.h"
#include "tests/support/git_fixture.h"

namespace corvandel::dot::run_guard::testing {

using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

template <class T>
T ok(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The outermost message of a failure; "<ok>" when it succeeded.
template <class T>
std::string refusal(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

inline source_control::Repository open_repo(const std::filesystem::path& root) {
  return ok(source_control::Repository::open(root));
}

// While alive, "git" on PATH runs `before`, the real git and then `after`
// (shell text; `$git` is the real git) when its arguments, joined by
// blanks, contain `words`; otherwise it is the real git. A `before` that
// exits stands in for git altogether.
class GitAround {
 public:
  GitAround(const std::string& words, const std::string& before, const std::string& after)
      : path_("PATH", bin_.path().string() + ":" + current_path()) {
    const std::string git = real_git().string();
    corvandel::testing::write_script(bin_ / "git", "git='" + git + "'\ncase \" $* \" in\n  *\" " + words +
                                                       " \"*)\n    " + before + "\n    \"$git\" \"$@\"; rc=$?\n    " +
                                                       after + "\n    exit $rc;;\nesac\nexec \"$git\" \"$@\"\n");
  }

 private:
  static std::string current_path() { return std::getenv("PATH") ? std::getenv("PATH") : ""; }
  static std::filesystem::path real_git() {
    auto found = util::search_path_list("git", current_path());
    if (!found) throw std::runtime_error("git is not installed");
    return std::filesystem::absolute(*found);
  }
  TempDir bin_;
  ScopedEnv path_;
};

}  // namespace corvandel::dot::run_guard::testing
