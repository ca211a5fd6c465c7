// Every list that grows with use, asked for one screen as the window or the
// engine asks, in a heavy user's home beside a small one of the same shape
// (only the count or the size differs). Each home gets a fresh answering
// process: the command harness for the window's commands (and its control
// socket for the agent tools' receipts), `corvandel api` for the Board. One
// call warms the process; then the list is asked for until five answers
// (three when one takes over 10 s). Two figures per list, heavy against
// small (goal: at most 1.5 times):
//  - time: the median call, from the request's first byte to the answer's
//    last;
//  - memory: how far the answering process's peak (VmHWM) rose over those
//    calls, counted from 1 MiB, below which the allocator's own steps
//    decide.
// The lists and their sizes:
//  - chats: simple_chats_load, 5,000 chats of about 200 KB against 50;
//  - native sessions: chat_native_sessions over 5,000 Claude sessions of a
//    project against 50, and chat_native_history of a 1 GB transcript
//    against 1 MB;
//  - Board tasks: GET /v0/projects/:id/tasks, dot's task log grown near its
//    32 MiB cap against a full page of 200 tasks;
//  - automation runs: automation_snapshot, 10,000 runs against 100;
//  - the handoff ledger: the get_receipts tool (its newest 20), a ledger of
//    25,000 handoffs (50,000 lines) and 50,000 connector receipts against
//    25 and 50;
//  - usage: the analytics view's usage_analytics_list (its page of 50 and
//    the totals), 5,000 sessions against 50;
//  - memory: the memory view's memory_status, a ~/.claude.json of 1,000
//    projects against 10;
//  - search results: workspace content search (the machine endpoint's
//    files.search), 5,000 files of 20 matching lines against 50.
// The processes are ended and the homes removed before each benchmark
// returns.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/engine_http.h"
#include "bench/task_log_fill.h"
#include "core/agents/adapters/claude.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/base/source_control/repo_root.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/sqlite.h"
#include "core/control/receipts/receipts.h"
#include "core/control/server/paths.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/work/ledger/ledger.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/project_id.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"
#include "sidecar/control_client.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kCalls = 5;
constexpr int kCallsWhenSlow = 3;
constexpr auto kSlowCall = 10s;
constexpr double kGoal = 1.5;
constexpr double kMemoryFloorMib = 1;
constexpr std::size_t kKeptLine = 8 << 20;

fs::path harness_binary() {
  if (const char* named = std::getenv("CORVANDEL_HARNESS_BINARY")) return named;
  return CORVANDEL_HARNESS_BINARY;
}

void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.native());
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Words for texts that look like an agent's, `bytes` long.
std::string prose(std::size_t seed, std::size_t bytes) {
  static constexpr std::array<std::string_view, 16> kWords{"parser", "token",  "buffer", "render", "index", "cache",
                                                           "thread", "value",  "result", "error",  "config", "module",
                                                           "socket", "folder", "window", "stream"};
  std::string text;
  for (std::size_t n = seed; text.size() < bytes; n += 7) {
    text += kWords[n % kWords.size()];
    text += n % 11 == 0 ? ". " : " ";
  }
  text.resize(bytes);
  return text;
}

// A home of its own: the user's home, the XDG folders, the Corvandel home
// and the project "p", a git repository. Filled through the core with the
// same variables the answering process gets.
struct Home {
  TempRoot root;
  fs::path project = root.path / "p";
  fs::path corvandel_home = root.path / "h";
  fs::path user_home = root.path / "home";

  Home() {
    for (const char* folder : {"p", "h", "home", "data", "state", "config", "cache"}) {
      fs::create_directories(root.path / folder);
    }
    run_in(project, {"git", "init", "-q", "-b", "main"});
    enter();
  }

  fs::path app_data() const { return root.path / "data" / "dev.corvandel.terminal"; }

  void enter() const {
    ::setenv("HOME", user_home.c_str(), 1);
    ::setenv("CORVANDEL_HOME", corvandel_home.c_str(), 1);
    for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_STATE_HOME", "state"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"}}) {
      ::setenv(name, (root.path / folder).c_str(), 1);
    }
  }

  util::Command command(const fs::path& program) const {
    util::Command command = private_command(program.native(), root.path, corvandel_home);
    return command.current_dir(project).end_with_parent();
  }
};

// One line of a process's output: its text, or only its first bytes when
// it is longer than kKeptLine (a listing of a gigabyte is only counted).
struct Line {
  std::string head;
  std::size_t size = 0;

  bool whole() const { return head.size() == size; }
  json value() const {
    if (!whole()) throw std::runtime_error(fmt::format("a line of {} bytes was not kept", size));
    return json::parse(head);
  }
};

// The command harness with the window's project "p", its roles started
// from corvandel-desktop as a window starts them.
class Harness {
  static constexpr std::string_view kChannel = "{\"channel\":";

 public:
  explicit Harness(const Home& home) : store_(home.corvandel_home / "tasks") {
    util::Command command = home.command(harness_binary());
    command.arg("--project").arg(home.project.native()).arg("--roles-from").arg(desktop_binary().native());
    errors_ = check(util::open_fd((home.root.path / "harness.err").c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_fd(errors_.get());
    child_ = check(util::spawn(command));
  }
  ~Harness() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
    stop_scheduler(store_, desktop_binary());
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  pid_t pid() const { return static_cast<pid_t>(child_.id()); }

  int send(const std::string& cmd, const json& args) {
    const int id = ++last_id_;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    check(util::write_all(child_.stdin_pipe().get(), line.data(), line.size()));
    return id;
  }

  Line next_line() {
    Line line;
    for (;;) {
      if (at_ < filled_) {
        const char* start = buffer_.data() + at_;
        const auto* end = static_cast<const char*>(std::memchr(start, '\n', filled_ - at_));
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - start) : filled_ - at_;
        line.head.append(start, std::min(n, kKeptLine - std::min(kKeptLine, line.head.size())));
        line.size += n;
        at_ += n;
        if (end != nullptr) {
          ++at_;
          return line;
        }
      }
      const ssize_t n = ::read(child_.stdout_pipe().get(), buffer_.data(), buffer_.size());
      if (n <= 0) throw std::runtime_error("the harness ended");
      filled_ = static_cast<std::size_t>(n);
      at_ = 0;
    }
  }

  // The answer of `id`, which must be a success; channel messages met on
  // the way are kept for next_message, other lines passed by.
  Line answer(int id) {
    const std::string prefix = fmt::format("{{\"id\":{},", id);
    for (;;) {
      Line line = next_line();
      if (line.head.starts_with(kChannel)) messages_.push_back(line.value()["message"]);
      if (!line.head.starts_with(prefix)) continue;
      if (!line.head.starts_with(prefix + "\"ok\":true")) throw std::runtime_error(line.head.substr(0, 2000));
      return line;
    }
  }

  json next_message() {
    while (messages_.empty()) {
      const Line line = next_line();
      if (line.head.starts_with(kChannel)) messages_.push_back(line.value()["message"]);
    }
    json message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  json call(const std::string& cmd, const json& args) { return answer(send(cmd, args)).value()["result"]; }

 private:
  fs::path store_;
  util::UniqueFd errors_;
  util::Child child_;
  int last_id_ = 0;
  std::array<char, 1 << 20> buffer_{};
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  std::deque<json> messages_;
};

// The local engine on a free loopback port of its own.
class Engine {
 public:
  explicit Engine(const Home& home) : port_(unused_port()) {
    util::Command api = home.command(sidecar_binary());
    api.arg("api").env("CORVANDEL_API_PORT", std::to_string(port_)).stdin_mode(util::Stdio::Null);
    api.stdout_mode(util::Stdio::Null).stderr_mode(util::Stdio::Null);
    child_ = check(util::spawn(api));
    const fs::path token_file = home.corvandel_home / "api.token";
    while (!fs::exists(token_file) || util::trim(file_text(token_file)).empty()) {
      if (auto ended = child_->try_wait(); !ended || *ended) throw std::runtime_error("the engine ended");
      std::this_thread::sleep_for(5ms);
    }
    token_ = std::string(util::trim(file_text(token_file)));
  }
  ~Engine() {
    (void)child_->kill();
    (void)child_->wait();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  pid_t pid() const { return static_cast<pid_t>(child_->id()); }

  HttpAnswer get(const std::string& path) const {
    HttpAnswer answer = http_exchange(port_, "GET", path, bearer_of(token_));
    if (answer.status != 200) throw std::runtime_error(fmt::format("GET {}: {} {}", path, answer.status, answer.body));
    return answer;
  }

 private:
  std::uint16_t port_;
  std::optional<util::Child> child_;
  std::string token_;
};

// --- measuring ----------------------------------------------------------------

struct Measured {
  double ms = 0;
  double peak_rise_mib = 0;
};

Measured measure(pid_t pid, const std::function<void()>& call) {
  const double peak_before = status_mib(pid, "VmHWM");
  std::vector<double> times;
  while (static_cast<int>(times.size()) < kCalls) {
    const auto start = Clock::now();
    call();
    const auto spent = Clock::now() - start;
    times.push_back(std::chrono::duration<double, std::milli>(spent).count());
    if (spent > kSlowCall && static_cast<int>(times.size()) >= kCallsWhenSlow) break;
  }
  return {median(times), status_mib(pid, "VmHWM") - peak_before};
}

// A list, with how to fill a home of either size and ask for one screen.
struct List {
  std::string name;   // "chats (simple_chats_load)"
  std::string sizes;  // "5,000 chats of 200 KB against 50"
  std::function<Measured(bool heavy)> measure;
};

struct Outcome {
  const List* list;
  Measured small, heavy;
};

std::vector<Outcome>& outcomes() {
  static std::vector<Outcome> kept;
  return kept;
}

void run_list(benchmark::State& state, const List& list) {
  for (auto _ : state) {
    const Measured small = list.measure(false);
    const Measured heavy = list.measure(true);
    state.counters["small_ms"] = small.ms;
    state.counters["heavy_ms"] = heavy.ms;
    state.counters["small_peak_rise_mib"] = small.peak_rise_mib;
    state.counters["heavy_peak_rise_mib"] = heavy.peak_rise_mib;
    outcomes().push_back({&list, small, heavy});
  }
}

const bool printed = at_end([] {
  for (const Outcome& outcome : outcomes()) {
    const std::string what = fmt::format("{}: {}", outcome.list->name, outcome.list->sizes);
    result_at_most(what + ", time (anchor: small)", outcome.heavy.ms, outcome.small.ms, "ms", kGoal);
    const double heavy = std::max(outcome.heavy.peak_rise_mib, kMemoryFloorMib);
    const double small = std::max(outcome.small.peak_rise_mib, kMemoryFloorMib);
    const double ratio = heavy / small;
    print_result(what + ", peak memory rise from 1 MiB (anchor: small)", quantity(outcome.heavy.peak_rise_mib, "MiB"),
                 quantity(outcome.small.peak_rise_mib, "MiB"), fmt::format("{:.2f}x", ratio),
                 fmt::format("<= {}x", kGoal), verdict(ratio <= kGoal));
  }
});

// --- chats ----------------------------------------------------------------------

// The chat files as the window writes them (keys sorted, compact), each
// about 200 KB of prompts, answers and tool calls.
void write_chats(const Home& home, int count) {
  json items = json::array();
  for (int n = 0; n < 40; ++n) {
    items.push_back({{"kind", "user"}, {"text", prose(n, 300)}});
    items.push_back({{"detail", prose(n + 1, 1200)}, {"kind", "tool"}, {"label", "Read src/main.cpp"}, {"ms", 120},
                     {"state", "done"}});
    items.push_back({{"kind", "text"}, {"text", prose(n + 2, 3500)}});
  }
  const std::string items_text = items.dump();
  const fs::path folder = home.app_data() / "chats";
  fs::create_directories(folder);
  for (int n = 0; n < count; ++n) {
    const std::string id = fmt::format("chat-{:05}", n);
    const std::int64_t at = 1'767'261'600'000 + static_cast<std::int64_t>(n) * 60'000;
    write_text(folder / (id + ".json"),
               fmt::format(R"({{"agent":"claude","claudeProfileId":"","createdAt":{},"id":"{}","items":{},)"
                           R"("mode":"edit","model":"","projectPath":{},"sessionId":"s-{}","title":"Chat {}",)"
                           R"("updatedAt":{}}})",
                           at, id, items_text, json(home.project.native()).dump(), n, n, at + 30'000));
  }
}

Measured chats(bool heavy) {
  Home home;
  write_chats(home, heavy ? 5000 : 50);
  Harness harness(home);
  harness.call("preview_token", json::object());
  return measure(harness.pid(), [&] { harness.answer(harness.send("simple_chats_load", json::object())); });
}

// --- native sessions ----------------------------------------------------------------

// Claude Code's transcript lines of one session, about `bytes` long.
std::string transcript(const std::string& session, const fs::path& cwd, std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    const bool user = n % 2 == 0;
    json message = user ? json{{"role", "user"}, {"content", prose(n, 400)}}
                        : json{{"id", fmt::format("msg_{:06}", n)},
                               {"type", "message"},
                               {"role", "assistant"},
                               {"model", "claude-sonnet-4"},
                               {"content", json::array({{{"type", "text"}, {"text", prose(n, 4000)}}})}};
    text += json{{"parentUuid", nullptr},
                 {"isSidechain", false},
                 {"userType", "external"},
                 {"cwd", cwd.native()},
                 {"sessionId", session},
                 {"version", "1.0.51"},
                 {"type", user ? "user" : "assistant"},
                 {"message", std::move(message)},
                 {"uuid", fmt::format("6f1c2a9e-0000-4000-8000-{:012}", n)},
                 {"timestamp", "2026-01-01T10:00:00.000Z"}}
                .dump();
    text += '\n';
  }
  return text;
}

fs::path claude_sessions(const Home& home) {
  return home.user_home / ".claude" / "projects" / adapters::claude::encode_workspace(home.project);
}

json claude_place(const Home& home) {
  return {{"agent", "claude"},
          {"cwd", home.project.native()},
          {"claudeProfile",
           {{"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"},
            {"configDir", (home.user_home / ".claude").native()}}}};
}

Measured native_sessions(bool heavy) {
  Home home;
  const fs::path folder = claude_sessions(home);
  const auto first = fs::file_time_type::clock::now() - 24h * 365;
  for (int n = 0; n < (heavy ? 5000 : 50); ++n) {
    const std::string id = fmt::format("5e55{:04}-0000-4000-8000-000000000000", n);
    const fs::path file = folder / (id + ".jsonl");
    write_text(file, transcript(id, home.project, 20'000));
    fs::last_write_time(file, first + std::chrono::minutes(n));
  }
  Harness harness(home);
  harness.call("preview_token", json::object());
  const json place = claude_place(home);
  return measure(harness.pid(), [&] { harness.answer(harness.send("chat_native_sessions", place)); });
}

Measured native_history(bool heavy) {
  Home home;
  const std::string id = "5e550000-0000-4000-8000-000000000001";
  const std::string block = transcript(id, home.project, 1'000'000);
  {
    const fs::path file = claude_sessions(home) / (id + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (int n = 0; n < (heavy ? 1000 : 1); ++n) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  Harness harness(home);
  harness.call("preview_token", json::object());
  json asked = claude_place(home);
  asked["sessionId"] = id;
  return measure(harness.pid(), [&] { harness.answer(harness.send("chat_native_history", asked)); });
}

// --- Board tasks ----------------------------------------------------------------

// dot's task log of the project: near its cap, or a page of 200 lines.
void write_task_log(bool heavy, const fs::path& folder) {
  const std::string project = util::path_text(dot::global::repo_root(folder).value());
  auto log = check(dot::task_log::TaskLog::open(check(dot::storage::default_database())));
  auto& db = log.database();
  const TaskLines lines{[&](int) { return project; }, [](int n) { return "Please " + prose(n, 160); },
                        dot::task_log::now() - 1'000'000, heavy ? 2000 : 200};
  fill_task_log(log, lines, [&](int n) { return heavy ? database_bytes(db) < 30 * 1024 * 1024 : n < 200; });
}

Measured board_tasks(bool heavy) {
  Home home;
  write_task_log(heavy, home.project);
  check(recent::RecentStore(home.app_data() / "recent-projects.json").record(home.project));
  const std::string path = fmt::format("/v0/projects/{}/tasks", v0::project_id(fs::canonical(home.project)));
  Engine engine(home);
  engine.get("/v0/health");
  return measure(engine.pid(), [&] { engine.get(path); });
}

// --- automation runs ----------------------------------------------------------------

// Finished runs of one disabled command automation, each with 4 KB of
// output, written straight into the store's table.
void write_runs(const Home& home, int count) {
  auto store = check(workflows::WorkflowStore::open(check(workflow_storage::resolve(std::nullopt))));
  automations::AutomationConfig config;
  config.name = "Nightly check";
  config.execution.value = automations::Execution::Command{"/bin/true", {"--quiet"}};
  config.request = "look around";
  config.interval_minutes = 60;
  config.first_run_at = 1'767'261'600'000;
  config.timeout_minutes = 10;
  const automations::Automation automation =
      check(automations::save_automation(store, home.project, std::nullopt, std::nullopt, config, 1'767'261'600'000));
  util::Database& db = store.connection();
  auto insert = check(db.prepare(
      "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
      "VALUES(?1,?2,?3,'exited',?4,'0d8e4f7a-4c1b-4a53-9d0e-7f3c2b1a0e91',?5)"));
  check(db.exec("BEGIN"));
  for (int n = 0; n < count; ++n) {
    automations::AutomationRun run;
    run.id = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
    run.automation = automation;
    run.trigger = automations::RunTrigger::Schedule;
    run.scheduled_at = automation.config.first_run_at + static_cast<std::int64_t>(n) * 3'600'000;
    run.status = automations::RunStatus::Exited;
    run.started_at = run.scheduled_at + 1000;
    run.finished_at = run.scheduled_at + 9000;
    run.exit_code = 0;
    run.stdout_text = prose(n, 4096);
    run.read = n % 3 != 0;
    check(insert.reset());
    check(insert.bind_text(1, run.id));
    check(insert.bind_text(2, automation.id));
    check(insert.bind_text(3, home.project.native()));
    check(insert.bind_int64(4, run.scheduled_at));
    check(insert.bind_text(5, automations::to_compact_json(run)));
    check(insert.run());
  }
  check(db.exec("COMMIT"));
}

Measured automation_runs(bool heavy) {
  Home home;
  write_runs(home, heavy ? 10'000 : 100);
  Harness harness(home);
  harness.call("preview_token", json::object());
  return measure(harness.pid(), [&] { harness.answer(harness.send("automation_snapshot", json::object())); });
}

// --- the handoff ledger and the connector receipts ---------------------------------------

// Handoffs of the project, each "prepared" and then "launched" or
// "failed", as the ledger benchmark writes them.
void write_ledger(const Home& home, int handoffs) {
  const fs::path path = ledger::ledger_path(home.project);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (int n = 0; n < handoffs; ++n) {
    redact::RedactionReport redactions;
    if (n % 3 == 0) redactions.add("api_key", 1);
    auto entry = ledger::LedgerEntry::prepared(
        n % 2 == 0 ? "claude" : "codex", fmt::format("session-{:06}", n), n % 2 == 0 ? "codex" : "claude",
        home.project.native(), "main", fmt::format("{:040x}", static_cast<std::uint64_t>(n) * 7919),
        (home.project / fmt::format(".corvandel/handoff-{}.md", n)).native(),
        fmt::format("{:064x}", static_cast<std::uint64_t>(n) * 104729), n % 4 == 0 ? "partial" : "full",
        n % 4 == 0 ? std::vector<std::string>{"Tool calls were summarised."} : std::vector<std::string>{},
        redactions, n % 2 == 0);
    entry.ts = 1'700'000'000 + static_cast<std::uint64_t>(n) * 60;
    out << ledger::to_line(entry) << '\n';
    entry.status = n % 10 == 0 ? ledger::LedgerStatus::failed("target launch failed") : ledger::LedgerStatus::launched();
    entry.ts += 5;
    out << ledger::to_line(entry) << '\n';
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The connector's posts of automation run summaries, every other one of
// this project, chained as the log chains them.
void write_receipts(const Home& home, int count) {
  std::ofstream out(home.corvandel_home / "connector-receipts.jsonl", std::ios::binary);
  std::string prev(64, '0');
  for (int n = 0; n < count; ++n) {
    control::receipts::Receipt receipt{fmt::format("{:08x}-1111-4111-8111-111111111111", n),
                                       1'700'000'000 + static_cast<std::uint64_t>(n) * 30,
                                       prev,
                                       "qiro",
                                       "automation",
                                       "post_summary",
                                       json{{"channel", "builds"}, {"run_id", fmt::format("run-{}", n)}},
                                       n % 7 == 0 ? "failed" : "posted",
                                       n % 2 == 0 ? std::optional(home.project.native()) : std::nullopt,
                                       n % 7 == 0 ? std::optional<std::string>("relay refused") : std::nullopt,
                                       ""};
    receipt.hash = control::receipts::body_hash(receipt);
    nlohmann::ordered_json line{{"id", receipt.id},         {"ts", receipt.ts},
                                {"prev", receipt.prev},     {"client", receipt.client},
                                {"scope", receipt.scope},   {"tool", receipt.tool},
                                {"args", receipt.args},     {"outcome", receipt.outcome},
                                {"project", receipt.project ? json(*receipt.project) : json(nullptr)},
                                {"detail", receipt.detail ? json(*receipt.detail) : json(nullptr)},
                                {"hash", receipt.hash}};
    out << util::to_compact(line) << '\n';
    prev = receipt.hash;
  }
}

Measured receipts(bool heavy) {
  Home home;
  write_ledger(home, heavy ? 25'000 : 25);
  write_receipts(home, heavy ? 50'000 : 50);
  Harness harness(home);
  harness.call("preview_token", json::object());
  auto client = sidecar::ControlClient::connect(control::paths::ControlPaths::in_dir(home.corvandel_home));
  if (!client) throw std::runtime_error("no control socket: " + client.error().message);
  const json asked{{"project", home.project.native()}, {"limit", 20}};
  return measure(harness.pid(), [&] {
    auto answer = client->call_text("get_receipts", asked);
    if (!answer) throw std::runtime_error("get_receipts: " + answer.error().message);
  });
}

// --- usage ----------------------------------------------------------------------

// Sessions of 40 projects of the home, each priced.
void write_usage(const Home& home, int sessions) {
  auto store = check(usage_analytics::UsageStore::open(home.app_data() / "usage-analytics" / "usage.db"));
  std::vector<usage_analytics::UsageEvent> events;
  for (int n = 0; n < sessions; ++n) {
    usage_analytics::UsageEvent event;
    const fs::path project = home.root.path / "projects" / fmt::format("project-{:02}", n % 40);
    fs::create_directories(project);
    event.project_path = project.native();
    event.session_id = fmt::format("{:08x}-2222-4222-8222-222222222222", n);
    event.provider = n % 3 == 0 ? "codex" : "claude";
    event.model = n % 3 == 0 ? "gpt-5" : "claude-sonnet-4";
    event.occurred_at_unix = 1'700'000'000 + static_cast<std::int64_t>(n) * 3600;
    event.source = "native:" + event.provider;
    event.parser_version = "1";
    event.input_tokens = 10'000 + n;
    event.output_tokens = 2'000 + n;
    event.cache_read_tokens = 50'000;
    event.cache_write_tokens = 4'000;
    event.cost_kind = usage_analytics::ClassifiedCost::Estimated;
    event.cost_amount_micros = 120'000 + n;
    event.cost_currency = "USD";
    event.cost_source = "builtin";
    events.push_back(std::move(event));
  }
  for (const std::optional<bool>& inserted : check(store.upsert_events(events))) {
    if (inserted != true) throw std::runtime_error("a usage event was not stored");
  }
}

Measured usage(bool heavy) {
  Home home;
  write_usage(home, heavy ? 5000 : 50);
  Harness harness(home);
  harness.call("preview_token", json::object());
  // The view's page: the 50 newest sessions and every provider's totals.
  return measure(harness.pid(), [&] { harness.answer(harness.send("usage_analytics_list", {{"limit", 50}})); });
}

// --- memory ---------------------------------------------------------------------

// Claude Code's ~/.claude.json, which gains an entry with its prompt history
// for every project opened, one with a memory server.
void write_claude_json(const Home& home, int projects) {
  json listed = json::object();
  for (int n = 0; n < projects; ++n) {
    json history = json::array();
    for (int h = 0; h < 3; ++h) history.push_back({{"display", prose(n + h, 160)}, {"pastedContents", json::object()}});
    listed[fmt::format("/home/dev/projects/project-{:04}", n)] = {
        {"allowedTools", json::array()},
        {"history", std::move(history)},
        {"mcpContextUris", json::array()},
        {"mcpServers", json::object()},
        {"hasTrustDialogAccepted", true},
        {"lastCost", 0.42},
        {"lastSessionId", fmt::format("{:08x}-3333-4333-8333-333333333333", n)}};
  }
  const json config{{"numStartups", 412},
                    {"mcpServers", {{"memory", {{"command", "npx"}, {"args", {"-y", "mcp-memory-server"}}}}}},
                    {"projects", std::move(listed)}};
  write_text(home.user_home / ".claude.json", config.dump());
}

Measured memory(bool heavy) {
  Home home;
  write_claude_json(home, heavy ? 1000 : 10);
  Harness harness(home);
  harness.call("preview_token", json::object());
  const json asked{{"check", false}, {"cwd", home.project.native()}};
  return measure(harness.pid(), [&] { harness.answer(harness.send("memory_status", asked)); });
}

// --- search results ----------------------------------------------------------------

constexpr int kMachineEvents = 5;
constexpr std::string_view kNeedle = "quasarVortex";

// Files of 100 lines, 20 of them holding the needle.
void write_search_files(const Home& home, int files) {
  for (int n = 0; n < files; ++n) {
    std::string text;
    for (int line = 0; line < 100; ++line) {
      text += prose(static_cast<std::size_t>(n + line), 60);
      if (line % 5 == 0) text += fmt::format(" {}", kNeedle);
      text += '\n';
    }
    write_text(home.project / fmt::format("src/d{:02}/f{:05}.txt", n % 50, n), text);
  }
}

Measured search(bool heavy) {
  Home home;
  write_search_files(home, heavy ? 5000 : 50);
  Harness harness(home);
  harness.call("machine_subscribe", {{"onEvent", {{"__channel", kMachineEvents}}}});
  int sent = 0;
  // The request's answer comes as a "reply" event on the channel.
  auto request = [&](json request) {
    const std::string id = fmt::format("r{}", ++sent);
    request["id"] = id;
    harness.call("machine_request", {{"request", std::move(request)}});
    for (;;) {
      const json message = harness.next_message();
      if (message.value("kind", "") != "reply" || message.value("id", "") != id) continue;
      if (message["ok"] != true) throw std::runtime_error("files.search: " + message.dump());
      return;
    }
  };
  request({{"method", "machine.start"}});
  return measure(harness.pid(), [&] {
    request({{"method", "files.search"},
             {"projectRoot", home.project.native()},
             {"params",
              {{"query", kNeedle}, {"content", true}, {"case_sensitive", false}, {"generation", sent},
               {"client", "bench"}}}});
  });
}

// --- the benchmarks -----------------------------------------------------------------

const List kChats{"chats (simple_chats_load)", "5,000 chats of ~200 KB against 50", chats};
const List kNativeSessions{"native sessions (chat_native_sessions)", "5,000 Claude sessions against 50",
                           native_sessions};
const List kNativeHistory{"native session (chat_native_history)", "1 GB transcript against 1 MB", native_history};
const List kBoard{"Board tasks (GET /v0/projects/:id/tasks)", "task log of ~30 MiB against 200 tasks", board_tasks};
const List kRuns{"automation runs (automation_snapshot)", "10,000 runs against 100", automation_runs};
const List kReceipts{"handoff ledger (get_receipts, 20)", "50,000 ledger lines and receipts against 50", receipts};
const List kUsage{"usage (usage_analytics_list)", "5,000 sessions against 50", usage};
const List kMemory{"memory (memory_status)", "~/.claude.json of 1,000 projects against 10", memory};
const List kSearch{"search results (files.search)", "5,000 files of 20 matches against 50", search};

void configure(benchmark::internal::Benchmark* benchmark) { benchmark->Iterations(1)->Unit(benchmark::kMillisecond); }

BENCHMARK_CAPTURE(run_list, chats, kChats)->Apply(configure);
BENCHMARK_CAPTURE(run_list, native_sessions, kNativeSessions)->Apply(configure);
BENCHMARK_CAPTURE(run_list, native_history, kNativeHistory)->Apply(configure);
BENCHMARK_CAPTURE(run_list, board_tasks, kBoard)->Apply(configure);
BENCHMARK_CAPTURE(run_list, automation_runs, kRuns)->Apply(configure);
BENCHMARK_CAPTURE(run_list, receipts, kReceipts)->Apply(configure);
BENCHMARK_CAPTURE(run_list, usage, kUsage)->Apply(configure);
BENCHMARK_CAPTURE(run_list, memory, kMemory)->Apply(configure);
BENCHMARK_CAPTURE(run_list, search, kSearch)->Apply(configure);

}  // namespace
