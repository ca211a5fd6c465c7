// "Run now" of a command automation through the desktop's own commands,
// against the same work done by hand in a shell script. In a repository of
// 5,000 tracked files the automation runs `/bin/true`: the command harness
// (the desktop's commands without a window) reviews the run and asks
// `run_automation` for it; the background scheduler, a process of the
// desktop program started first as the desktop would find it, picks the
// queued run up at its next 200 ms tick and starts a run worker, which
// checks the repository, adds a worktree on a new branch, runs the command,
// reads `git status --short` and `git diff --stat` and stores the final
// record. The time is from the command's answer to that record, polled in
// the workflow store. The script: `git worktree add -b`, the command,
// `git status --short`, `git diff --stat`. Fifteen runs of each,
// interleaved after a warm-up run of each; the goal is at most 1.5 times
// the script's median plus one tick.
//
// Where the time goes: the run's record says when the worker started and
// finished it, and one more run of each with git's trace2 events puts every
// git command on the run's time line.
//
// The idle scheduler's CPU use, read from /proc: over 20 s with one enabled
// automation, and over another 20 s with 100, none due for a day; then how
// soon it starts a run once asked ("Run now", queued as run_automation
// queues it) and once an automation falls due, from the run's record. With
// CORVANDEL_ANCHOR_DESKTOP_BINARY naming an earlier build of the desktop
// program, that build's scheduler is measured the same way in the same run,
// as the anchor.
#include <fmt/format.h>

#include <fcntl.h>

#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/git_trace.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/background/background.h"
#include "core/base/util/fd.h"
#include "core/base/util/time.h"
#include "core/work/workflows/workflows.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kTracked = 5'000;
constexpr int kRuns = 15;
constexpr double kGoalRatio = 1.5;
constexpr double kTickMs = 200;
constexpr int kIdleAutomations = 100;
constexpr auto kIdleSpan = 20s;
constexpr double kIdleGoalPercent = 0.1;
constexpr int kDelayRuns = 15;
// Long enough for the scheduler to see the last run's worker end and go
// idle, as it is when a user asks for a run; a random part more, so that
// the ask does not keep one phase of a scheduler's 200 ms tick.
constexpr auto kSettle = 1s;
constexpr int kSettleSpreadMs = 250;
constexpr int kDueRuns = 8;
constexpr std::int64_t kDueAfterMs = 1000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr auto kPollPause = 1ms;
// A run or a start-up still unfinished after this has gone wrong.
constexpr auto kGiveUp = 60s;
constexpr int kStartUps = 10;

// The work by hand: $1 the repository, $2 the new branch, $3 its worktree.
constexpr std::string_view kScript = R"(set -e
git -C "$1" worktree add -b "$2" "$3" HEAD
cd "$3"
/bin/true
git status --short
git diff --stat
)";

// This build's program, or the one CORVANDEL_DESKTOP_BINARY names (to
// compare two builds of the scheduler and its worker).
std::string desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return CORVANDEL_DESKTOP_BINARY;
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void give_up_after(Clock::time_point start, std::string_view what) {
  if (Clock::now() - start > kGiveUp) throw std::runtime_error(fmt::format("gave up waiting for {}", what));
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Setting {
  TempRoot temp;
  fs::path root = fs::canonical(temp.path);
  fs::path home = root / "home";
  // Canonical, as the desktop names the store: the scheduler's socket is
  // found by this name.
  fs::path store = home / ".corvandel" / "tasks";
  fs::path script = root / "by-hand.sh";
  fs::path repo;
  int branches = 0;

  explicit Setting(int tracked) {
    fs::create_directories(store);
    repo = fs::canonical(tracked_repository(root, tracked, [](int n) { return fmt::format("file {}\n", n); }));
    // Packed, as a cloned repository is.
    run_in(repo, {"git", "repack", "-a", "-d", "-q"});
    std::ofstream(script) << kScript;
  }

  // A private home and data folders; the login-shell PATH counts as taken,
  // as it is for every process the desktop starts.
  util::Command command(const std::string& program, const std::vector<std::string>& args) const {
    util::Command command = private_command(program, root, home / ".corvandel");
    command.env("CORVANDEL_LOGIN_PATH", "1")
        .args(args)
        .current_dir(repo)
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null);
    return command;
  }

  util::UniqueFd error_file(const std::string& name) const {
    return check(util::open_fd((root / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }

  double script_ms() {
    const std::string branch = fmt::format("by-hand-{}", ++branches);
    const auto start = Clock::now();
    run_captured(command("/bin/sh", {script.native(), repo.native(), branch, (root / "by-hand" / branch).native()}));
    return ms_since(start);
  }

  // One run of `work` with git's trace2 events written to a file.
  std::vector<GitCommand> traced(const std::function<void()>& work) const {
    const fs::path events = root / "trace2.jsonl";
    fs::remove(events);
    std::ofstream(home / ".gitconfig") << fmt::format("[trace2]\n\teventTarget = {}\n", events.native());
    work();
    fs::remove(home / ".gitconfig");
    return git_commands(events);
  }
};

// `corvandel-desktop --corvandel-scheduler <store>`, stopped through its
// socket by its owner.
class SchedulerProcess {
 public:
  SchedulerProcess(const Setting& setting, const std::string& binary)
      : store_(setting.store), errors_(setting.root / "scheduler.err") {
    util::Command command = setting.command(binary, {"--corvandel-scheduler", store_.native()});
    util::UniqueFd err = setting.error_file("scheduler.err");
    command.stderr_fd(err.get());
    child_ = check(util::spawn(command));
    const auto start = Clock::now();
    for (;;) {
      auto status = automations::background::request(store_, std::nullopt);
      if (status && status->running) {
        owner_ = status->owner;
        return;
      }
      if (check(child_.try_wait())) throw std::runtime_error("the scheduler ended: " + text_of(errors_));
      give_up_after(start, "the scheduler");
      std::this_thread::sleep_for(10ms);
    }
  }
  SchedulerProcess(const SchedulerProcess&) = delete;
  SchedulerProcess& operator=(const SchedulerProcess&) = delete;
  ~SchedulerProcess() {
    if (child_.status()) return;
    (void)automations::background::request(store_, owner_);
    (void)child_.wait();
  }

  pid_t pid() const { return child_.id(); }
  const std::string& owner() const { return owner_; }

 private:
  fs::path store_;
  fs::path errors_;
  util::Child child_;
  std::string owner_;
};

// The command harness on the repository: one request line in, its answer
// line out.
class Harness {
 public:
  explicit Harness(const Setting& setting) : errors_(setting.root / "harness.err") {
    util::Command command = setting.command(CORVANDEL_HARNESS_BINARY, {"--project", setting.repo.native()});
    util::UniqueFd err = setting.error_file("harness.err");
    command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_fd(err.get());
    child_ = check(util::spawn(command));
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
  }

  // The call's result; a failed call throws.
  json result_of(const std::string& cmd, const json& args = json::object()) {
    const int id = ++last_id_;
    const std::string line = json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    check(util::write_all(child_.stdin_pipe().get(), line.data(), line.size()));
    for (json answer = read_line(); !answer.is_null(); answer = read_line()) {
      if (!answer.contains("id") || answer["id"] != id) continue;
      if (answer["ok"] != true) throw std::runtime_error(fmt::format("{} failed: {}", cmd, answer.dump()));
      return answer["result"];
    }
    throw std::runtime_error("the harness ended: " + text_of(errors_));
  }

 private:
  json read_line() {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        json line = json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  fs::path errors_;
  util::Child child_;
  std::string pending_;
  int last_id_ = 0;
};

json command_automation(std::string name, std::int64_t now) {
  return {{"name", std::move(name)},
          {"execution", {{"kind", "command"}, {"program", "/bin/true"}, {"args", json::array()}}},
          {"request", ""},
          {"intervalMinutes", 1440},
          {"firstRunAt", now + kDayMs},
          {"timeoutMinutes", 5},
          {"enabled", true}};
}

// One "Run now", split by the run's own record: the answer of
// `run_automation`, the worker's start of the run, its finish, and the
// moment the final record was seen.
struct RunNow {
  double answered = 0;  // epoch milliseconds
  double total_ms = 0;
  double pickup_ms = 0;
  double worker_ms = 0;
  double seen_ms = 0;
};

class Runner {
 public:
  Runner(Harness& harness, const Setting& setting, const json& automation)
      : harness_(harness), store_(check(workflows::WorkflowStore::open(setting.store))),
        target_{{"id", automation["id"]}, {"version", automation["version"]}} {}

  RunNow run() {
    json request = target_;
    request["reviewToken"] = harness_.result_of("review_automation_run", target_)["token"];
    const std::string id = harness_.result_of("run_automation", request)["id"];
    const auto answered = Clock::now();
    RunNow times;
    times.answered = epoch_ms();
    const automations::AutomationRun run = final_run(id, answered);
    times.total_ms = ms_since(answered);
    const double seen = epoch_ms();
    if (run.status != automations::RunStatus::Exited || !run.started_at || !run.finished_at) {
      throw std::runtime_error("the run did not end well: " + automations::to_compact_json(run));
    }
    times.pickup_ms = static_cast<double>(*run.started_at) - times.answered;
    times.worker_ms = static_cast<double>(*run.finished_at - *run.started_at);
    times.seen_ms = seen - static_cast<double>(*run.finished_at);
    last_ = run;
    return times;
  }

  const automations::AutomationRun& last() const { return last_; }

 private:
  automations::AutomationRun final_run(const std::string& id, Clock::time_point since) {
    for (;;) {
      automations::AutomationRun run = check(automations::worker_run(store_, id));
      if (!automations::is_active(run.status)) return run;
      give_up_after(since, "the run's final record");
      std::this_thread::sleep_for(kPollPause);
    }
  }

  Harness& harness_;
  workflows::WorkflowStore store_;
  json target_;
  automations::AutomationRun last_;
};

// The marks of one traced run on one time line, in milliseconds from its
// first mark, with each git command's start, end and length.
void print_timeline(std::string_view title, std::vector<std::pair<double, std::string>> marks,
                    const std::vector<GitCommand>& git) {
  for (const GitCommand& command : git) {
    marks.emplace_back(command.start * 1000,
                       fmt::format("git {} starts, takes {:.1f} ms", command.name, command.ms));
    marks.emplace_back(command.start * 1000 + command.ms, fmt::format("git {} ends", command.name));
  }
  std::sort(marks.begin(), marks.end());
  double git_ms = 0;
  for (const GitCommand& command : git) git_ms += command.ms;
  fmt::print("{}: {} git commands, {:.1f} ms in all\n", title, git.size(), git_ms);
  double previous = marks.front().first;
  for (const auto& [at, what] : marks) {
    fmt::print("  {:8.1f} ms (+{:6.1f})  {}\n", at - marks.front().first, at - previous, what);
    previous = at;
  }
}

std::vector<double> column(const std::vector<RunNow>& runs, double RunNow::*field) {
  std::vector<double> values;
  for (const RunNow& run : runs) values.push_back(run.*field);
  return values;
}

// Start and exit of the desktop program in a worker role that ends at
// once (a malformed run id): what every worker pays before its work.
double start_up_ms(const Setting& setting, const std::string& binary) {
  std::vector<double> samples;
  for (int i = 0; i < kStartUps; ++i) {
    util::Command command =
        setting.command(binary, {"--corvandel-automation-worker", setting.store.native(), "not-a-run"});
    command.stderr_mode(util::Stdio::Null);
    const auto start = Clock::now();
    auto child = check(util::spawn(command));
    (void)check(child.wait());
    samples.push_back(ms_since(start));
  }
  return median(samples);
}

void compare(benchmark::State& state, Setting& setting, Runner& runner) {
  // The first run of each makes the worktree storage and warms the cache.
  runner.run();
  setting.script_ms();
  std::vector<double> script;
  std::vector<RunNow> ours;
  const double load_before = load_average();
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      script.push_back(setting.script_ms());
      ours.push_back(runner.run());
    }
  }
  const double load_after = load_average();
  const double ours_ms = median(column(ours, &RunNow::total_ms));
  const double script_ms = median(script);
  const double goal_ms = kGoalRatio * script_ms + kTickMs;
  record(state, "bare_ms", script_ms);
  record(state, "run_now_ms", ours_ms);
  record(state, "ratio", ours_ms / script_ms);
  record(state, "goal_ms", goal_ms);
  fmt::print(
      "run_automation to final record median {:.1f} ms (min {:.1f}, max {:.1f}), shell script median {:.1f} ms "
      "(min {:.1f}, max {:.1f}), ratio {:.2f}; goal <= {:.1f} ms (1.5 x script + one 200 ms tick): {}; load {:.2f} "
      "before, {:.2f} after\n",
      ours_ms, percentile(column(ours, &RunNow::total_ms), 0), percentile(column(ours, &RunNow::total_ms), 1),
      script_ms, percentile(script, 0), percentile(script, 1), ours_ms / script_ms, goal_ms,
      ours_ms <= goal_ms ? "met" : "missed", load_before, load_after);
  print_result("automation run now to its final record, median (anchor: shell script)", quantity(ours_ms, "ms"),
               quantity(script_ms, "ms"), fmt::format("{:.2f}x", ours_ms / script_ms),
               fmt::format("<= {} (1.5x + one tick)", quantity(goal_ms, "ms")), verdict(ours_ms <= goal_ms));
  fmt::print("run_automation by the run's record (median of {} runs; record times are whole milliseconds):\n",
             ours.size());
  fmt::print("  answer -> worker marks the run running   {:7.1f} ms (min {:.1f}: scheduler tick wait, worker "
             "start-up, store open)\n",
             median(column(ours, &RunNow::pickup_ms)), percentile(column(ours, &RunNow::pickup_ms), 0));
  fmt::print("  running -> finish time                   {:7.1f} ms (checks, worktree, command, status, diff)\n",
             median(column(ours, &RunNow::worker_ms)));
  fmt::print("  finish time -> final record seen         {:7.1f} ms (final write, 1 ms polling)\n",
             median(column(ours, &RunNow::seen_ms)));
  const double start_up = start_up_ms(setting, desktop_binary());
  record(state, "worker_start_up_ms", start_up);
  fmt::print("  desktop program start and exit as a worker that ends at once: {:.1f} ms (median of {})\n", start_up,
             kStartUps);

  RunNow traced_run;
  const auto ours_git = setting.traced([&] { traced_run = runner.run(); });
  const automations::AutomationRun& run = runner.last();
  const double script_begin = epoch_ms();
  double script_total = 0;
  const auto script_git = setting.traced([&] { script_total = setting.script_ms(); });
  fmt::print("one more run of each with git's trace2 events:\n");
  print_timeline(fmt::format(" run_automation ({:.1f} ms)", traced_run.total_ms),
                 {{traced_run.answered, "run_automation answered"},
                  {static_cast<double>(*run.started_at), "worker marks the run running"},
                  {static_cast<double>(*run.finished_at), "worker's finish time"},
                  {traced_run.answered + traced_run.total_ms, "final record seen"}},
                 ours_git);
  print_timeline(fmt::format(" shell script ({:.1f} ms)", script_total),
                 {{script_begin, "script starts"}, {script_begin + script_total, "script ended"}}, script_git);
}

// The enabled automations of the project.
long enabled_automations(workflows::WorkflowStore& store, const fs::path& project) {
  const auto listed = check(automations::automations(store, project));
  return std::count_if(listed.begin(), listed.end(), [](const auto& a) { return a.config.enabled; });
}

// CPU seconds of each thread of a process, by thread id, with its name.
std::map<std::string, std::pair<std::string, double>> thread_seconds(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> threads;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    const std::string tid = task.path().filename();
    std::string name = text_of(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[tid] = {name, cpu_seconds_of(task.path() / "stat")};
  }
  return threads;
}

// CPU seconds of a process's threads so far, to the nanosecond: the first
// field of each thread's schedstat. (stat counts 10 ms ticks, which is all
// a sleeping scheduler uses in a minute.)
double run_seconds(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long ns = 0;
    schedstat >> ns;
    total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// The scheduler's share of one core over the idle span, in percent, and
// each thread's part of it.
double idle_percent(const SchedulerProcess& scheduler, std::string_view build, long enabled) {
  const auto threads_before = thread_seconds(scheduler.pid());
  const double cpu_before = run_seconds(scheduler.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleSpan);
  const double cpu = run_seconds(scheduler.pid()) - cpu_before;
  const double wall = ms_since(start) / 1000;
  const double percent = 100 * cpu / wall;
  fmt::print("{}: idle scheduler with {} enabled automations: {:.4f} s of CPU in {:.1f} s ({:.3f}% of one core), "
             "load {:.2f}; by thread (10 ms ticks):",
             build, enabled, cpu, wall, percent, load_average());
  for (const auto& [tid, named] : thread_seconds(scheduler.pid())) {
    const auto before = threads_before.find(tid);
    const double used = named.second - (before == threads_before.end() ? 0 : before->second.second);
    fmt::print(" {} {:.2f} s,", named.first, used);
  }
  fmt::print("\n");
  return percent;
}

// Enabled automations of the project, added in the store until there are
// `count`, none due for a day.
long enable_automations(workflows::WorkflowStore& store, const fs::path& project, long count) {
  const std::int64_t now = util::now_unix_ms();
  for (long n = enabled_automations(store, project); n < count; ++n) {
    automations::AutomationConfig config =
        check(automations::read_automation_config(command_automation(fmt::format("Idle {}", n), now)));
    check(automations::save_automation(store, project, std::nullopt, std::nullopt, std::move(config), now));
  }
  return enabled_automations(store, project);
}

// The run once it has ended well.
automations::AutomationRun ended_run(workflows::WorkflowStore& store, const std::string& id) {
  const auto since = Clock::now();
  for (;;) {
    automations::AutomationRun run = check(automations::worker_run(store, id));
    if (!automations::is_active(run.status)) {
      if (run.status != automations::RunStatus::Exited || !run.started_at) {
        throw std::runtime_error("the run did not end well: " + automations::to_compact_json(run));
      }
      return run;
    }
    give_up_after(since, "the run's final record");
    std::this_thread::sleep_for(5ms);
  }
}

// The first run of an automation, once it has ended well.
automations::AutomationRun first_run_of(workflows::WorkflowStore& store, const fs::path& project,
                                        const std::string& automation_id) {
  const auto since = Clock::now();
  for (;;) {
    for (const automations::AutomationRun& run : check(automations::automation_runs(store, project))) {
      if (run.automation.id == automation_id) return ended_run(store, run.id);
    }
    give_up_after(since, "the due run");
    std::this_thread::sleep_for(5ms);
  }
}

// One build's scheduler, its figures measured in a setting of their own.
struct SchedulerFigures {
  double idle_one = 0;       // percent of a core
  double idle_hundred = 0;   // percent of a core
  double run_now_ms = 0;     // median, queued -> the worker marks the run running
  double due_ms = 0;         // median, due time -> the worker marks the run running
  double start_up_ms = 0;    // the desktop program as a worker that ends at once
};

SchedulerFigures measure_scheduler(std::string_view build, const std::string& binary) {
  Setting setting(1);
  SchedulerProcess scheduler(setting, binary);
  auto store = check(workflows::WorkflowStore::open(setting.store));
  SchedulerFigures figures;
  figures.idle_one = idle_percent(scheduler, build, enable_automations(store, setting.repo, 1));

  // "Run now" of one idle automation, queued for the scheduler as
  // run_automation queues it once the run was reviewed.
  const automations::Automation target = check(automations::automations(store, setting.repo)).front();
  std::vector<double> run_now;
  std::minstd_rand spread(static_cast<std::uint_fast32_t>(util::now_unix_ms()));
  for (int n = 0; n < kDelayRuns; ++n) {
    std::this_thread::sleep_for(kSettle + std::chrono::milliseconds(spread() % kSettleSpreadMs));
    const automations::AutomationRun queued = check(automations::queue_automation(
        store, setting.repo, target.id, target.version, util::now_unix_ms(), scheduler.owner()));
    const automations::AutomationRun run = ended_run(store, queued.id);
    run_now.push_back(static_cast<double>(*run.started_at - run.scheduled_at));
  }
  figures.run_now_ms = median(run_now);

  // A new automation whose first run falls due a moment after it is saved.
  std::vector<double> due;
  for (int n = 0; n < kDueRuns; ++n) {
    const std::int64_t now = util::now_unix_ms();
    json definition = command_automation(fmt::format("Due {}", n), now);
    definition["firstRunAt"] = now + kDueAfterMs;
    const automations::Automation saved = check(automations::save_automation(
        store, setting.repo, std::nullopt, std::nullopt, check(automations::read_automation_config(definition)), now));
    const automations::AutomationRun run = first_run_of(store, setting.repo, saved.id);
    due.push_back(static_cast<double>(*run.started_at - run.scheduled_at));
  }
  figures.due_ms = median(due);
  // A project holds at most 100 automations, those above included.
  figures.idle_hundred = idle_percent(scheduler, build, enable_automations(store, setting.repo, kIdleAutomations));
  figures.start_up_ms = start_up_ms(setting, binary);
  fmt::print("{}: run now -> run started median {:.0f} ms (min {:.0f}, max {:.0f}); due -> run started median "
             "{:.0f} ms (min {:.0f}, max {:.0f}); the program's start-up as a worker {:.1f} ms; load {:.2f}\n",
             build, figures.run_now_ms, percentile(run_now, 0), percentile(run_now, 1), figures.due_ms,
             percentile(due, 0), percentile(due, 1), figures.start_up_ms, load_average());
  return figures;
}

// One summary line; the anchor's columns stay "-" without an anchor build.
void print_result(std::string_view figure, double ours, std::optional<double> anchor, std::string_view unit,
                  int decimals, std::string_view goal, bool met) {
  auto value = [&](double v) { return fmt::format("{:.{}f} {}", v, decimals, unit); };
  fmt::print("RESULT {} | {} | {} | {} | {} | {}\n", figure, value(ours), anchor ? value(*anchor) : "-",
             anchor && *anchor > 0 ? fmt::format("{:.2f}x", ours / *anchor) : "-", goal, met ? "met" : "missed");
}

void BM_RunNowAgainstScript(benchmark::State& state) {
  Setting setting(kTracked);
  SchedulerProcess scheduler(setting, desktop_binary());
  Harness harness(setting);
  // The harness's own start-up finds this scheduler running.
  const json snapshot = harness.result_of("automation_snapshot");
  if (snapshot["scheduler"]["owner"] != scheduler.owner()) {
    throw std::runtime_error("the harness does not see the scheduler: " + snapshot.dump());
  }
  const json request = {{"config", command_automation("Run now", util::now_unix_ms())}};
  const json token = harness.result_of("review_automation", {{"request", request}})["token"];
  const json automation = harness.result_of("save_automation", {{"request", request}, {"reviewToken", token}});
  Runner runner(harness, setting, automation);
  compare(state, setting, runner);
}

// The idle scheduler, and how soon it starts a run, of this build and of
// the anchor build when one is named.
void BM_IdleScheduler(benchmark::State& state) {
  SchedulerFigures ours;
  std::optional<SchedulerFigures> anchor;
  for (auto _ : state) {
    if (const char* earlier = std::getenv("CORVANDEL_ANCHOR_DESKTOP_BINARY")) anchor = measure_scheduler("anchor", earlier);
    ours = measure_scheduler("ours", desktop_binary());
  }
  record(state, "idle_cpu_percent_1", ours.idle_one);
  record(state, "idle_cpu_percent_100", ours.idle_hundred);
  record(state, "run_now_start_ms", ours.run_now_ms);
  record(state, "due_start_ms", ours.due_ms);
  auto of = [&](double SchedulerFigures::*field) {
    return anchor ? std::optional<double>((*anchor).*field) : std::nullopt;
  };
  const std::string idle_goal = fmt::format("<= {} % of a core", kIdleGoalPercent);
  print_result(fmt::format("idle scheduler CPU, 1 automation, {} s", kIdleSpan.count()), ours.idle_one,
               of(&SchedulerFigures::idle_one), "% of a core", 3, idle_goal, ours.idle_one <= kIdleGoalPercent);
  print_result(fmt::format("idle scheduler CPU, {} automations, {} s", kIdleAutomations, kIdleSpan.count()),
               ours.idle_hundred, of(&SchedulerFigures::idle_hundred), "% of a core", 3, idle_goal,
               ours.idle_hundred <= kIdleGoalPercent);
  // No worse than a scheduler that looks every tick: a whole tick's wait,
  // then the worker's own start-up.
  const double start_goal = kTickMs + ours.start_up_ms;
  const std::string delay_goal = fmt::format("<= {:.0f} ms", start_goal);
  print_result(fmt::format("scheduler run now -> run started, median of {}", kDelayRuns), ours.run_now_ms,
               of(&SchedulerFigures::run_now_ms), "ms", 0, delay_goal, ours.run_now_ms <= start_goal);
  print_result(fmt::format("scheduler due time -> run started, median of {}", kDueRuns), ours.due_ms,
               of(&SchedulerFigures::due_ms), "ms", 0, delay_goal, ours.due_ms <= start_goal);
}

}  // namespace

BENCHMARK(BM_RunNowAgainstScript)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleScheduler)->Iterations(1)->Unit(benchmark::kMillisecond);
