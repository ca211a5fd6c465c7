// The dot worker (`corvandel-desktop do`) as a whole process, in a real git
// repository, with the stand-ins of tests/fixtures/dot/fake_agent copied in
// as claude, codex and opencode on a PATH of their own. The test writes the
// brain's answers and the agent's file action into the stand-ins' folder
// and reads back what they saw.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/dot/task_log/task_log.h"
#include "core/work/ledger/ledger.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::dot_e2e {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using corvandel::testing::git_in;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Fixed texts of the agent's prompt, as the agent must receive them.
inline constexpr std::string_view kPreamble =
    "You are already in the git worktree made for this task, on its own branch. Edit the files here in place. Do "
    "not create branches, worktrees or commits, and do not touch any other checkout. Do not run tests: Corvandel "
    "runs configured checks after your turn. Corvandel commits your work when you finish.";
inline constexpr std::string_view kClaudeGuidance =
    "Shell commands need an approval nobody can give in this run, so do not run it or any other command, and do "
    "not say whether the tests pass or that they were blocked.";
inline constexpr std::string_view kOtherGuidance =
    "Do not run this test or other tests yourself; Corvandel runs the check after your turn. Do not claim that "
    "tests passed.";

// The text an agent gets: the preamble, the prompt and, with a test
// command, the note that Corvandel runs it.
inline std::string agent_text(const std::string& prompt, const std::optional<std::string>& test,
                              std::string_view guidance) {
  std::string text = std::string(kPreamble) + "\n\n" + prompt;
  if (test) {
    text += "\n\nCorvandel runs `" + *test + "` itself after your turn and reports the result. " +
            std::string(guidance);
  }
  return text;
}

// Claude's answer document around a text, as the brain prints it.
inline std::string claude_result(const std::string& text) {
  json doc = {{"type", "result"},
              {"subtype", "success"},
              {"is_error", false},
              {"result", text},
              {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}},
              {"total_cost_usd", 0.0015}};
  return doc.dump();
}

struct Finished {
  int code = -1;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

class DotWorker : public ::testing::Test {
 protected:
  DotWorker()
      : fakes_(dir_ / "fakes"),
        home_(dir_ / "home"),
        corvandel_home_(home_ / ".corvandel"),
        seen_(dir_ / "seen"),
        outside_(dir_ / "outside"),
        repo_(dir_ / "repo") {
    for (const fs::path& folder : {fakes_, home_, seen_, outside_}) fs::create_directories(folder);
    for (const char* name : {"claude", "codex", "opencode"}) {
      fs::copy_file(fs::path(CORVANDEL_DOT_FAKES) / "fake_agent", fakes_ / name);
      fs::permissions(fakes_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    corvandel::testing::GitRepo::init(repo_);
    repo_ = fs::canonical(repo_);
    write_file(repo_ / ".gitignore", ".corvandel/\n");
    write_file(repo_ / "notes.txt", "old notes\n");
    makefile("test -f feature.txt");
    base_head_ = git({"rev-parse", "HEAD"});
    plan(default_plan());
    facts(R"({"facts": [{"key": "stack", "value": "make"}]})");
    work("echo hello > feature.txt");
  }

  // ---- the scenario ----

  // The Makefile's `test` target runs this recipe line; committed.
  void makefile(const std::string& recipe) {
    write_file(repo_ / "Makefile", "test:\n\t" + recipe + "\n");
    git({"add", "-A"});
    if (git({"status", "--porcelain"}).empty()) return;
    git({"commit", "-q", "-m", "test target"});
    base_head_ = git({"rev-parse", "HEAD"});
  }

  json default_plan() const {
    return {{"project", repo_.string()}, {"agent", "claude"},         {"prompt", "Add feature.txt"},
            {"done_when", "feature.txt exists"}, {"test_command", "make test"}, {"kind", "implementation"}};
  }
  // The brain's answer text to every planning prompt, and to every prompt
  // asking for facts.
  void plan(const json& object) { plan_text(object.dump()); }
  void plan_text(const std::string& text) { write_file(seen_ / "answer.plan", claude_result(text) + "\n"); }
  void facts(const std::string& text) { write_file(seen_ / "answer.facts", claude_result(text) + "\n"); }
  // Shell text that the coding agent runs in its folder at every call.
  void work(const std::string& text) { write_file(seen_ / "work.sh", text + "\n"); }
  // Shell text that the brain runs at each call.
  void brain_does(const std::string& text) { write_file(seen_ / "brain.sh", text + "\n"); }

  // A line of an earlier task in the task log, which makes the repository
  // one of the projects dot knows.
  void know_the_project() const {
    fs::create_directories(corvandel_home_);
    const auto recorded = task_log().record({.id = "earlier-1", .ts = dot::task_log::now(), .project = repo_.string(),
                                             .agent = "claude", .task = "an earlier task", .result = "done"});
    ASSERT_TRUE(recorded) << recorded.error().full_message();
  }

  // ---- running ----

  std::map<std::string, std::string> base_env() const {
    return {{"HOME", home_.string()},
            {"CORVANDEL_HOME", corvandel_home_.string()},
            {"SHELL", "/bin/sh"},
            {"PATH", path()},
            {"CORVANDEL_DOT_MODEL", "claude/fake-brain"},
            {"DOT_FAKE_DIR", seen_.string()}};
  }

  // Starts the program with `args` in `cwd`, its output to files; none
  // (and a failure) when it cannot start.
  std::optional<util::Child> start(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt,
                                   const std::map<std::string, std::string>& extra = {}) const {
    util::Command command(CORVANDEL_DESKTOP_BINARY);
    command.args(args).current_dir(cwd.value_or(repo_)).env_clear();
    for (const auto& [name, value] : base_env()) command.env(name, value);
    for (const auto& [name, value] : extra) command.env(name, value);
    util::UniqueFd out_fd(::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    util::UniqueFd err_fd(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    command.stdin_mode(util::Stdio::Null).stdout_fd(out_fd.get()).stderr_fd(err_fd.get());
    auto child = util::spawn(command);
    EXPECT_TRUE(child) << child.error().full_message();
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  // What a started program did, once it has ended.
  Finished finish(util::Child& child) const {
    Finished finished;
    finished.pid = child.id();
    auto status = child.wait();
    EXPECT_TRUE(status);
    if (status) finished.code = util::exit_code(*status);
    finished.out = read_file(dir_ / "stdout");
    finished.err = read_file(dir_ / "stderr");
    return finished;
  }

  // Runs the program with `args` in `cwd` and waits for it.
  Finished run(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt,
               const std::map<std::string, std::string>& extra = {}) const {
    std::optional<util::Child> child = start(args, std::move(cwd), extra);
    if (!child) return {};
    return finish(*child);
  }

  // `do --json --project <repo> -- <task>`.
  Finished run_json(const std::string& task = "add a feature file", const std::vector<std::string>& options = {},
                    const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> args = {"do", "--json", "--project", repo_.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(task);
    return run(args, std::nullopt, extra);
  }

  // The one-line JSON report of a finished run.
  static json report(const Finished& finished) {
    EXPECT_TRUE(finished.out.ends_with('\n')) << finished.out;
    EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1) << "one line";
    try {
      return json::parse(finished.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << finished.out << "\n" << finished.err;
      return json::object();
    }
  }

  // A failed run's standard error: the worker's own lines, then the line
  // that start-up writes to its app log (which echoes to standard error).
  static void expect_failure(const Finished& finished, const std::string& worker_lines) {
    EXPECT_EQ(finished.code, 1);
    ASSERT_TRUE(finished.err.starts_with(worker_lines)) << finished.err;
    const std::string rest = finished.err.substr(worker_lines.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
                                                  "corvandel worker failed kind=dot pid=" +
                                                  std::to_string(finished.pid) +
                                                  " category=unclassified-worker-error\n")))
        << rest;
  }

  // ---- what the stand-ins saw ----

  int count(const std::string& what) const {
    const fs::path file = seen_ / (what + ".count");
    return fs::exists(file) ? std::stoi(read_file(file)) : 0;
  }
  std::string seen(const std::string& name) const { return read_file(seen_ / name); }
  std::string brain_prompt(int n) const { return seen("brain." + std::to_string(n) + ".prompt"); }
  // The arguments of the agent's call n.
  std::vector<std::string> agent_args(int n) const { return words(seen("agent." + std::to_string(n) + ".args")); }
  // The command line of the process that started the agent's call n.
  std::vector<std::string> agent_parent(int n) const {
    return words(seen("agent." + std::to_string(n) + ".parent"));
  }
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\037', at)) != std::string::npos; at = end + 1) {
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }
  // One variable of the agent's environment at call n, or none.
  std::optional<std::string> agent_env(int n, const std::string& name) const {
    const std::string text = "\n" + seen("agent." + std::to_string(n) + ".env");
    const std::size_t at = text.find("\n" + name + "=");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + name.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }

  // ---- the stores ----

  std::string git(const std::vector<std::string>& args) const { return git_in(repo_, args); }
  std::vector<std::string> task_branches() const {
    std::vector<std::string> names;
    std::string text = git({"branch", "--list", "--format=%(refname:short)", "corvandel/*"});
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  // The checkout the user works in: still on main at the base commit, with
  // nothing changed.
  void expect_checkout_untouched() const {
    EXPECT_EQ(git({"rev-parse", "HEAD"}), base_head_);
    EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "");
  }
  // The task worktrees made so far.
  std::vector<fs::path> worktrees() const {
    std::vector<fs::path> found;
    const fs::path folder = corvandel_home_ / "tasks" / "chat-worktrees";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }

  dot::task_log::TaskLog task_log() const {
    auto log = dot::task_log::TaskLog::open(corvandel_home_ / "dot.sqlite3");
    if (!log) throw std::runtime_error(log.error().full_message());
    return std::move(*log);
  }
  std::optional<dot::task_log::TaskLine> task_line(const std::string& id) const {
    auto line = task_log().get(id);
    EXPECT_TRUE(line) << line.error().full_message();
    return line ? *line : std::nullopt;
  }
  std::vector<dot::task_log::TaskLine> task_lines() const {
    auto lines = task_log().recent(std::nullopt, 100);
    EXPECT_TRUE(lines) << lines.error().full_message();
    return lines ? *lines : std::vector<dot::task_log::TaskLine>{};
  }
  // The roles of the stored turns, in the order of their numbers, of every
  // run or of one.
  std::vector<std::string> stored_turn_roles(const std::optional<std::string>& job = std::nullopt) const {
    dot::task_log::TaskLog log = task_log();
    auto statement = log.database().prepare(job ? "SELECT role FROM turn WHERE job_id = ?1 ORDER BY seq"
                                                : "SELECT role FROM turn ORDER BY job_id, seq");
    EXPECT_TRUE(statement);
    std::vector<std::string> roles;
    if (!statement) return roles;
    if (job) {
      EXPECT_TRUE(statement->bind_text(1, *job));
    }
    for (auto step = statement->step(); step && *step == util::StepResult::Row; step = statement->step()) {
      roles.push_back(statement->column_text(0));
    }
    return roles;
  }
  std::vector<ledger::LedgerEntry> ledger() const {
    auto entries = ledger::list(repo_, std::nullopt);
    EXPECT_TRUE(entries) << entries.error().full_message();
    return entries ? *entries : std::vector<ledger::LedgerEntry>{};
  }

  TempDir dir_;
  fs::path fakes_;
  fs::path home_;
  fs::path corvandel_home_;
  fs::path seen_;
  fs::path outside_;
  fs::path repo_;
  std::string base_head_;

 private:
  // The stand-ins first, then the folders of the real programs the run
  // needs, and nothing else.
  std::string path() const {
    std::string text = fakes_.string();
    std::vector<fs::path> added;
    const char* inherited = std::getenv("PATH");
    for (const char* program : {"git", "sh", "make", "env", "cat", "basename", "mkdir", "tr"}) {
      auto found = util::search_path_list(program, inherited ? inherited : "");
      if (!found) continue;
      const fs::path folder = fs::absolute(*found).parent_path();
      if (std::find(added.begin(), added.end(), folder) != added.end()) continue;
      added.push_back(folder);
      text += ":" + folder.string();
    }
    return text;
  }
};

}  // namespace corvandel::dot_e2e
