// `corvandel-desktop do --json` against the same work done by hand in a
// shell script. The fakes are instant, so what dot spends is its own: in a
// repository of 5,000 tracked files the fake agent changes 50 and
// `make test` checks one of them. The script adds a worktree on a new
// branch, runs the fake agent and `make test`, then `git add -A` and
// `git commit`; dot besides plans and remembers with the fake brain, checks
// the worktree with its commit guard around every step and keeps its task
// log and receipt. Seven runs of each, interleaved after a warm-up run of
// each; the medians are compared (goal: at most 3 times the script).
//
// dot prints no timings, so its steps are told apart from outside: every
// fake logs when it started and ended, and the gaps between them are dot's
// own work. One more run of each with git's trace2 events counts the git
// commands of every step and the time they took.
#include <fmt/format.h>

#include <fcntl.h>

#include <fstream>
#include <span>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/git_trace.h"
#include "core/base/util/fd.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kTracked = 5'000;
constexpr int kChanged = 50;
constexpr int kRuns = 7;
constexpr double kGoal = 3.0;
constexpr std::string_view kTask = "Append a line to the first 50 files";
constexpr std::string_view kChange = "changed by the agent";

// This build's program, or the one CORVANDEL_DESKTOP_BINARY names (to
// compare two builds).
std::string desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return CORVANDEL_DESKTOP_BINARY;
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fake Claude Code. The brain gets its prompt on standard input and
// answers by the prompt's marker, in Claude's result document; the coding
// agent gets its prompt as the last argument and appends a line to the
// first 50 files. Every run but the version probe logs its role, start
// and end.
std::string fake_claude(const fs::path& repo, const fs::path& log) {
  std::string files;
  for (int n = 0; n < kChanged; ++n) files += fmt::format(" src/d{:03}/f{:05}.txt", n % 100, n);
  const std::string plan = fmt::format(
      R"({{\"project\":\"{}\",\"agent\":\"claude\",\"prompt\":\"{}.\",\"done_when\":\"each ends with the new )"
      R"(line\",\"test_command\":\"make test\",\"kind\":\"implementation\"}})",
      repo.native(), kTask);
  return fmt::format(R"sh(#!/bin/sh
[ "$1" = --version ] && {{ echo "9.9.9 (Claude Code)"; exit 0; }}
start=$(date +%s.%N)
case " $* " in
  *" dontAsk "*)
    prompt=$(cat)
    case "$prompt" in
      *"You are planning now, not reporting."*) role=plan; answer='{plan}' ;;
      *"A task just finished."*) role=remember; answer='{{\"facts\":[{{\"key\":\"layout\",\"value\":\"text files under src\"}}]}}' ;;
      *) role=brain; answer='Nothing to add.' ;;
    esac ;;
  *)
    role=agent
    for f in{files}; do echo "{change}" >> "$f"; done
    answer='Appended a line to the first 50 files.' ;;
esac
printf '{{"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"%s","usage":{{"input_tokens":1200,"output_tokens":80}}}}\n' "$answer"
echo "$role $start $(date +%s.%N)" >> '{log}'
)sh",
                     fmt::arg("plan", plan), fmt::arg("files", files), fmt::arg("change", kChange),
                     fmt::arg("log", log.native()));
}

// The project's test: the agent's change is there. Logged as the fakes are.
std::string makefile(const fs::path& log) {
  return fmt::format(
      "test:\n\t@start=$$(date +%s.%N) && grep -q '{}' src/d000/f00000.txt && echo \"test $$start $$(date "
      "+%s.%N)\" >> '{}'\n",
      kChange, log.native());
}

// The work by hand: $1 the repository, $2 the new branch, $3 its worktree.
constexpr std::string_view kScript = R"(set -e
git -C "$1" worktree add -q -b "$2" "$3" HEAD
cd "$3"
claude -p --output-format json --permission-mode acceptEdits --model fake "$4" > /dev/null
make test
git add -A
git commit -q -m "$4"
)";

// A stretch of a run between two marks: "begin", "end", or a fake's role
// with ".start" or ".end".
struct Step {
  std::string_view name;
  std::string_view from;
  std::string_view to;
};

constexpr Step kDotSteps[] = {
    {"start-up and planning context", "begin", "plan.start"},
    {"brain plan (fake)", "plan.start", "plan.end"},
    {"route, task log, worktree creation, first guard", "plan.end", "agent.start"},
    {"agent (fake)", "agent.start", "agent.end"},
    {"guard after the agent, make start", "agent.end", "test.start"},
    {"tests (make test recipe)", "test.start", "test.end"},
    {"guard, staging, commit, receipt", "test.end", "remember.start"},
    {"brain remember (fake)", "remember.start", "remember.end"},
    {"memory, task log, report, exit", "remember.end", "end"},
};

constexpr Step kScriptSteps[] = {
    {"git worktree add", "begin", "agent.start"},
    {"agent (fake)", "agent.start", "agent.end"},
    {"make start", "agent.end", "test.start"},
    {"tests (make test recipe)", "test.start", "test.end"},
    {"git add -A, git commit", "test.end", "end"},
};

using Marks = std::map<std::string, double, std::less<>>;

// The marks the fakes logged since `offset`, which moves past them.
Marks read_marks(const fs::path& log, std::streamoff& offset) {
  std::ifstream in(log);
  in.seekg(offset);
  Marks marks;
  std::string role;
  double start = 0, end = 0;
  while (in >> role >> start >> end) {
    marks[role + ".start"] = start;
    marks[role + ".end"] = end;
  }
  in.clear();
  in.seekg(0, std::ios::end);
  offset = in.tellg();
  return marks;
}

double mark(const Marks& marks, std::string_view name) {
  auto found = marks.find(name);
  if (found == marks.end()) throw std::runtime_error(fmt::format("the run has no mark {}", name));
  return found->second;
}

// The runs of one side and their steps, in milliseconds.
struct Side {
  std::span<const Step> steps;
  std::vector<std::vector<double>> samples = std::vector<std::vector<double>>(steps.size());
  std::vector<Marks> runs;

  void add(const Marks& marks) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      samples[i].push_back((mark(marks, steps[i].to) - mark(marks, steps[i].from)) * 1000);
    }
    runs.push_back(marks);
  }
  void drop_first() {
    for (auto& step : samples) step.erase(step.begin());
    runs.erase(runs.begin());
  }
};

void print_git(const Side& side, const Marks& marks, const std::vector<GitCommand>& commands) {
  std::map<std::string, std::pair<int, double>> by_name;
  double total = 0;
  for (const GitCommand& command : commands) {
    by_name[command.name].first += 1;
    by_name[command.name].second += command.ms;
    total += command.ms;
  }
  fmt::print("  git: {} commands, {:.1f} ms in all;", commands.size(), total);
  for (const auto& [name, count_ms] : by_name) fmt::print(" {} x{} {:.1f} ms,", name, count_ms.first, count_ms.second);
  fmt::print("\n");
  for (const Step& step : side.steps) {
    const double from = mark(marks, step.from), to = mark(marks, step.to);
    int count = 0;
    double ms = 0;
    for (const GitCommand& command : commands) {
      if (command.start >= from && command.start < to) {
        ++count;
        ms += command.ms;
      }
    }
    if (count > 0) fmt::print("    {:<48} {:>3} git commands, {:7.1f} ms\n", step.name, count, ms);
  }
}

// --- the setting -----------------------------------------------------------------

struct Setting {
  TempRoot root;
  fs::path bin = root.path / "bin";
  fs::path home = root.path / "home";
  fs::path log = root.path / "marks.log";
  fs::path errors = root.path / "stderr.log";
  fs::path script = root.path / "by-hand.sh";
  fs::path repo;
  std::streamoff offset = 0;
  int branches = 0;

  Setting() {
    fs::create_directories(bin);
    fs::create_directories(home);
    repo = tracked_repository(root.path, kTracked, [](int n) { return fmt::format("file {}\n", n); });
    std::ofstream(repo / "Makefile") << makefile(log);
    run_in(repo, {"git", "add", "Makefile"});
    run_in(repo, {"git", "commit", "-q", "-m", "test"});
    // Packed, as a cloned repository is: a checkout of 5,000 loose objects
    // costs seconds and would hide everything else.
    run_in(repo, {"git", "repack", "-a", "-d", "-q"});
    std::ofstream(bin / "claude") << fake_claude(repo, log);
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::ofstream(script) << kScript;
    std::ofstream(log).flush();
  }

  util::Command command(const std::string& program, const std::vector<std::string>& args) const {
    util::Command command(program);
    command.env_clear()
        .env("HOME", home.native())
        .env("CORVANDEL_HOME", (root.path / "corvandel").native())
        .env("SHELL", "/bin/sh")
        .env("PATH", bin.native() + ":/usr/bin:/bin")
        .env("LANG", "C.UTF-8")
        .env("CORVANDEL_DOT_MODEL", "claude/fake-brain")
        .args(args)
        .current_dir(root.path)
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Piped);
    return command;
  }

  // The command's standard output; its standard error goes to a file that
  // a failure quotes.
  std::string run(util::Command command) const {
    util::UniqueFd err = check(util::open_fd(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    command.stderr_fd(err.get());
    auto child = check(util::spawn(command));
    std::string out = check(util::read_all(child.stdout_pipe().get()));
    const int status = check(child.wait());
    if (util::exit_code(status) != 0) {
      std::ifstream in(errors);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      throw std::runtime_error(fmt::format("{} failed: {}{}", command.program(), out, text));
    }
    return out;
  }

  Marks dot() {
    const double begin = epoch_now();
    const std::string out = run(command(desktop_binary(), {"do", "--json", "--project", repo.native(), "--",
                                                                   std::string(kTask)}));
    const double end = epoch_now();
    const auto report = nlohmann::json::parse(out);
    if (report["status"] != "done" || report["files_changed"] != kChanged || report["tests"]["passed"] != true) {
      throw std::runtime_error("dot did not finish the task: " + out);
    }
    return finished(begin, end);
  }

  Marks script_run() {
    const std::string branch = fmt::format("by-hand-{}", ++branches);
    const double begin = epoch_now();
    run(command("/bin/sh", {script.native(), repo.native(), branch, (root.path / "by-hand" / branch).native(),
                            std::string(kTask)}));
    return finished(begin, epoch_now());
  }

  Marks finished(double begin, double end) {
    Marks marks = read_marks(log, offset);
    marks["begin"] = begin;
    marks["end"] = end;
    return marks;
  }

  // One run of `work` with git's trace2 events written to a file.
  std::vector<GitCommand> traced(const std::function<void()>& work) {
    const fs::path events = root.path / "trace2.jsonl";
    fs::remove(events);
    std::ofstream(home / ".gitconfig") << fmt::format("[trace2]\n\teventTarget = {}\n", events.native());
    work();
    fs::remove(home / ".gitconfig");
    return git_commands(events);
  }
};

void print_steps(std::string_view title, const Side& side, double total_ms) {
  fmt::print("{} (median of {} runs, {:.1f} ms in all):\n", title, side.runs.size(), total_ms);
  for (std::size_t i = 0; i < side.steps.size(); ++i) {
    fmt::print("  {:<50} {:7.1f} ms\n", side.steps[i].name, median(side.samples[i]));
  }
}

void BM_DoAgainstScript(benchmark::State& state) {
  Setting setting;
  Side dot{kDotSteps};
  Side script{kScriptSteps};
  // The first run makes the task log and the workflow store; the
  // comparison warms the script itself.
  dot.add(setting.dot());
  compare_with_bare(state, {"corvandel-desktop do --json", "dot_ms", "shell script", kGoal}, kRuns,
                    [&] { script.add(setting.script_run()); }, [&] { dot.add(setting.dot()); });
  dot.drop_first();
  script.drop_first();
  print_steps("dot", dot, figures()["dot_ms"]);
  print_steps("shell script", script, figures()["bare_ms"]);

  Marks dot_marks, script_marks;
  const auto dot_git = setting.traced([&] { dot_marks = setting.dot(); });
  const auto script_git = setting.traced([&] { script_marks = setting.script_run(); });
  fmt::print("one more run of each with git's trace2 events:\n dot\n");
  print_git(dot, dot_marks, dot_git);
  fmt::print(" shell script\n");
  print_git(script, script_marks, script_git);
}

}  // namespace

BENCHMARK(BM_DoAgainstScript)->Iterations(1)->Unit(benchmark::kMillisecond);
