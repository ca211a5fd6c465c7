// The fakes of the GitHub client's tests: a gh first on PATH that logs its
// calls and prints canned answers, and a project whose "origin" is a
// GitHub remote served from a local bare repository through a fake ssh.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/workspace/github/github.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::github::testing {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using nlohmann::json;

inline fs::path fixture(const std::string& name) { return corvandel::testing::fixtures_dir() / "github" / name; }

inline std::string path_with(const fs::path& first) {
  const char* path = std::getenv("PATH");
  return first.string() + ":" + (path == nullptr ? "" : path);
}

// One canned answer: the first whose `args` begin a call answers it.
inline json answer(std::vector<std::string> args, std::string stdout_text, int code = 0, std::string stderr_text = "") {
  return json{{"args", std::move(args)}, {"stdout", std::move(stdout_text)}, {"stderr", std::move(stderr_text)},
              {"code", code}};
}

// While alive, `gh` on PATH is the fake; it answers nothing until told.
class FakeGh {
 public:
  FakeGh() : path_("PATH", path_with(bin_.path())), folder_("CORVANDEL_FAKE_GH_DIR", bin_.path().string()) {
    fs::create_symlink(fixture("fake_gh.py"), bin_ / "gh");
    answer_with({});
  }
  fs::path program() const { return bin_ / "gh"; }
  void answer_with(const std::vector<json>& answers) const {
    std::ofstream(bin_ / "scenario.json") << json(answers).dump();
  }
  // Every call so far (args, cwd, and body and bodyMode for --body-file).
  std::vector<json> calls() const {
    std::vector<json> calls;
    std::ifstream log(bin_ / "calls.jsonl");
    for (std::string line; std::getline(log, line);) calls.push_back(json::parse(line));
    return calls;
  }
  std::vector<std::vector<std::string>> argv() const {
    std::vector<std::vector<std::string>> all;
    for (const json& call : calls()) all.push_back(call["args"].get<std::vector<std::string>>());
    return all;
  }

 private:
  TempDir bin_;
  ScopedEnv path_;
  ScopedEnv folder_;
};

// A project on "main" whose "origin" is ssh://git@github.com/owner/name.git,
// reached through the fake ssh in the bare repository `bare()`.
class GithubProject {
 public:
  GithubProject() {
    fs::create_directories(bare().parent_path());
    corvandel::testing::git_in(served_.path(), {"init", "-q", "--bare", bare().string()});
    repo_.git({"remote", "add", "origin", "ssh://git@github.com/owner/name.git"});
    repo_.git({"config", "core.sshCommand", fixture("fake_ssh.py").string() + " " + served_.path().string()});
    push("main");
  }
  const fs::path& root() const { return repo_.root(); }
  const GitRepo& repo() const { return repo_; }
  fs::path bare() const { return served_ / "owner" / "name.git"; }
  // Puts the branch on the served repository as it is here.
  void push(const std::string& branch) const { repo_.git({"push", "-q", bare().string(), branch}); }
  // A new branch with one commit of its own, checked out.
  void feature(const std::string& branch) const {
    repo_.git({"checkout", "-q", "-b", branch});
    repo_.write(branch + ".txt", branch + "\n");
    repo_.git({"add", "-A"});
    repo_.git({"commit", "-q", "-m", branch});
  }

 private:
  TempDir served_;
  GitRepo repo_;
};

inline GithubClient client_for(const fs::path& root, const std::string& remote = "origin") {
  auto client = GithubClient::for_project(root, remote);
  if (!client) throw std::runtime_error(client.error().full_message());
  return std::move(*client);
}

}  // namespace corvandel::github::testing
