// The local engine (`corvandel api`) serving a project's dot tasks, each
// figure beside its anchor in the same run:
//  - task start: POST /v0/projects/:id/tasks and POST /v0/tasks/:id/run,
//    until the task's first event can be read from the project's stream,
//    against `corvandel-desktop do` started on the same task until its first
//    task-log line is written (goal: at most 1.2 times). The brain and the
//    coding agent are instant stand-ins first on PATH, as in the dot
//    benchmark; every task is left to finish before the next starts.
//  - a stream page (the newest 100 events) of a feed of 100,000 events
//    against one of 1,000, the feeds written through the feed's own append
//    (goal: flat, at most 1.2 times).
//  - tools/list on /v0/mcp with a join token against the same call to a
//    long-lived `corvandel mcp` over its standard input and output
//    (goal: at most 1.5 times).
//  - the owner's GET /v0/projects while 200 connections that send no
//    request (silent, or a head a byte at a time), each opened again as
//    soon as the engine drops it, are open: of this user, and of another
//    (as root only); goal: a median under 10 ms, beside the median with no
//    such connections.
// The engine, the workers and `corvandel mcp` are ended before each
// benchmark returns, and the temporary folders removed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/engine_http.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/task_log/task_log.h"
#include "core/work/recent/recent.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/project_id.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using nlohmann::json;

constexpr int kTaskRuns = 9;
constexpr int kPageRounds = 300;
constexpr int kPageWarmUp = 30;
constexpr int kToolCalls = 500;
constexpr int kToolWarmUp = 50;
constexpr std::size_t kFeedSizes[] = {1'000, 10'000, 100'000};
constexpr std::string_view kTitle = "Add feature.txt";
constexpr auto kTaskPatience = std::chrono::seconds(120);

std::string desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return CORVANDEL_DESKTOP_BINARY;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Until `done` holds, checked every few milliseconds; a run that never
// gets there is a failure, not a hang.
void wait_for(const std::string& what, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kTaskPatience;
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error("gave up waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- the workspace: a git project with a make test, the stand-ins, the engine ---

// The stand-in Claude: as the brain (asked with "dontAsk") it answers the
// planning prompt with a plan for the project and any other prompt with a
// fact; as the coding agent it writes feature.txt, which `make test` checks.
std::string stand_in_claude(const fs::path& repo) {
  const std::string plan = fmt::format(
      R"({{\"project\":\"{}\",\"agent\":\"claude\",\"prompt\":\"{}\",\"done_when\":\"feature.txt exists\",)"
      R"(\"test_command\":\"make test\",\"kind\":\"implementation\"}})",
      repo.native(), kTitle);
  return fmt::format(R"sh(#!/bin/sh
[ "$1" = --version ] && {{ echo "9.9.9 (Claude Code)"; exit 0; }}
case " $* " in
  *" dontAsk "*)
    prompt=$(cat)
    case "$prompt" in
      *"You are planning now, not reporting."*) answer='{plan}' ;;
      *"A task just finished."*) answer='{{\"facts\":[{{\"key\":\"stack\",\"value\":\"make\"}}]}}' ;;
      *) answer='Nothing to add.' ;;
    esac ;;
  *)
    echo hello > feature.txt
    answer='Added the feature file.' ;;
esac
printf '{{"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"%s","usage":{{"input_tokens":100,"output_tokens":20}}}}\n' "$answer"
)sh",
                     fmt::arg("plan", plan));
}

class Workspace {
 public:
  TempRoot root;
  fs::path bin = root.path / "bin";
  fs::path home = root.path / "home";
  fs::path corvandel_home = home / ".corvandel";
  fs::path data = root.path / "data";
  fs::path repo = root.path / "repo";
  std::string project_id;
  std::uint16_t port = unused_port();
  std::string token;

  Workspace() {
    for (const fs::path& folder : {bin, home, data, repo}) fs::create_directories(folder);
    repo = fs::canonical(repo);
    run_in(repo, {"git", "init", "-q", "-b", "main"});
    run_in(repo, {"git", "config", "user.name", "Bench"});
    run_in(repo, {"git", "config", "user.email", "bench@example.invalid"});
    std::ofstream(repo / ".gitignore") << ".corvandel/\n";
    std::ofstream(repo / "notes.txt") << "old notes\n";
    std::ofstream(repo / "Makefile") << "test:\n\ttest -f feature.txt\n";
    run_in(repo, {"git", "add", "-A"});
    run_in(repo, {"git", "commit", "-q", "-m", "start"});
    std::ofstream(bin / "claude") << stand_in_claude(repo);
    fs::permissions(bin / "claude", fs::perms::owner_all);
    project_id = add_recent_project(repo);
    // The feeds this process writes are the engine's.
    ::setenv("CORVANDEL_HOME", corvandel_home.c_str(), 1);
  }
  ~Workspace() { stop_engine(); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string add_recent_project(const fs::path& folder) const {
    check(recent::RecentStore(data / "dev.corvandel.terminal/recent-projects.json").record(folder));
    return v0::project_id(fs::canonical(folder));
  }

  // What every program of the workspace sees: private homes, the stand-ins
  // first on PATH, the stand-in brain chosen.
  util::Command command(const std::string& program) const {
    util::Command command(program);
    command.env_clear()
        .env("HOME", home.native())
        .env("CORVANDEL_HOME", corvandel_home.native())
        .env("XDG_DATA_HOME", data.native())
        .env("XDG_STATE_HOME", (root.path / "state").native())
        .env("XDG_CONFIG_HOME", (root.path / "config").native())
        .env("XDG_CACHE_HOME", (root.path / "cache").native())
        // The engine finds its dot worker, the desktop program, on PATH.
        .env("PATH", bin.native() + ":/usr/bin:/bin:" + fs::path(desktop_binary()).parent_path().native())
        .env("LANG", "C.UTF-8")
        .env("SHELL", "/bin/sh")
        .env("CORVANDEL_DOT_MODEL", "claude/fake-brain")
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .end_with_parent();
    return command;
  }

  // Output of a program that fails is kept here for the failure's message.
  util::UniqueFd log_file(const std::string& name) const {
    return check(util::open_fd((root.path / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  std::string log_text(const std::string& name) const { return file_text(root.path / name); }

  void start_engine() {
    const fs::path token_file = corvandel_home / "api.token";
    util::UniqueFd log = log_file("engine.log");
    util::Command api = command(sidecar_binary());
    api.arg("api").env("CORVANDEL_API_PORT", std::to_string(port)).stderr_fd(log.get());
    engine_ = check(util::spawn(api));
    wait_for("the engine's token", [&] {
      if (auto ended = engine_->try_wait(); !ended || *ended) {
        throw std::runtime_error("the engine ended: " + log_text("engine.log"));
      }
      return fs::exists(token_file) && !util::trim(file_text(token_file)).empty();
    });
    token = std::string(util::trim(file_text(token_file)));
  }
  void stop_engine() {
    if (!engine_) return;
    (void)engine_->kill();
    (void)engine_->wait();
    engine_.reset();
  }

  HttpAnswer get(const std::string& path) const { return http_exchange(port, "GET", path, bearer_of(token)); }
  HttpAnswer post(const std::string& path, const std::string& body, int expected) const {
    HttpAnswer answer = http_exchange(port, "POST", path, bearer_of(token), body);
    if (answer.status != expected) {
      throw std::runtime_error(fmt::format("POST {} answered {}: {}", path, answer.status, answer.body));
    }
    return answer;
  }
  std::string stream_path(const std::string& project, std::optional<std::uint64_t> after = std::nullopt) const {
    std::string path = "/v0/projects/" + project + "/stream";
    if (after) path += "?after=" + std::to_string(*after);
    return path;
  }

 private:
  std::optional<util::Child> engine_;
};

// --- task start ---

bool names_task(const json& event, const std::string& id) {
  const json& data = event["data"];
  if (data.contains("task_id")) return data["task_id"] == id;
  return data.contains("task") && data["task"]["id"] == id;
}

std::uint64_t newest_event_id(const Workspace& space) {
  const json events = space.get(space.stream_path(space.project_id)).body_json()["events"];
  return events.empty() ? 0 : events.back()["id"].get<std::uint64_t>();
}

// The engine's task start and its steps, in milliseconds.
struct EngineStart {
  double total = 0;
  double create = 0;
  double run = 0;
  double first_page = 0;
};

// Created and run through the engine until its first event is in the
// feed; then, untimed, until the worker has reported and its run ended.
EngineStart engine_task_start(const Workspace& space) {
  const std::uint64_t last = newest_event_id(space);
  const std::string stream = space.stream_path(space.project_id, last);
  EngineStart took;
  const auto start = Clock::now();
  const std::string id =
      space.post("/v0/projects/" + space.project_id + "/tasks", json{{"title", kTitle}}.dump(), 201).body_json()["id"];
  took.create = ms_since(start);
  space.post("/v0/tasks/" + id + "/run", "", 200);
  took.run = ms_since(start) - took.create;
  for (bool seen = false; !seen;) {
    const json page = space.get(stream).body_json();
    for (const json& event : page["events"]) seen = seen || names_task(event, id);
  }
  took.total = ms_since(start);
  took.first_page = took.total - took.create - took.run;

  json task;
  wait_for("the engine's task to finish", [&] {
    task = space.get("/v0/tasks/" + id).body_json();
    return task["report"].is_object();
  });
  if (task["status"] != "done") throw std::runtime_error("the engine's task did not finish: " + task.dump());
  wait_for("the engine's run to end", [&] {
    std::error_code ec;
    return fs::is_empty(space.corvandel_home / "engine/runs", ec) || ec;
  });
  return took;
}

// `corvandel-desktop do` on the same task until its task-log line is
// written (the engine's task id is the worker's line's id, given the same
// way); then, untimed, until it ends.
double dot_do_start_ms(const Workspace& space) {
  const std::string id = util::new_uuid_v4();
  util::UniqueFd log = space.log_file("dot-do.log");
  util::Command command = space.command(desktop_binary());
  command.args({"do", "--json", "--project", space.repo.native(), "--", std::string(kTitle)})
      .current_dir(space.repo)
      .env("CORVANDEL_DOT_TASK_ID", id)
      .stderr_fd(log.get());
  dot::task_log::TaskLog task_log = check(dot::task_log::TaskLog::open(space.corvandel_home / "dot.sqlite3"));
  const auto start = Clock::now();
  util::Child child = check(util::spawn(command));
  try {
    while (!check(task_log.get(id))) {
      if (auto ended = check(child.try_wait()); ended) {
        throw std::runtime_error("corvandel-desktop do ended first: " + space.log_text("dot-do.log"));
      }
    }
  } catch (...) {
    (void)child.kill();
    (void)child.wait();
    throw;
  }
  const double ms = ms_since(start);
  if (util::exit_code(check(child.wait())) != 0) {
    throw std::runtime_error("corvandel-desktop do failed: " + space.log_text("dot-do.log"));
  }
  return ms;
}

// --- the figures ---

// A failure ends the benchmark with its message, after the workspace's
// processes and folders have gone with the stack.
void guarded(benchmark::State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

struct Figure {
  std::string name;
  std::string ours_label;
  double ours_ms;
  std::string anchor_label;
  double anchor_ms;
  double goal;
};

void report_figure(benchmark::State& state, const Figure& figure, const std::string& key) {
  const double ratio = figure.ours_ms / figure.anchor_ms;
  record(state, key + "_ms", figure.ours_ms);
  record(state, key + "_anchor_ms", figure.anchor_ms);
  record(state, key + "_ratio", ratio);
  fmt::print("FIGURE {}: {} {:.3f} ms | {} {:.3f} ms | ratio {:.2f} | goal <= {:.1f} | {} (load {:.2f})\n",
             figure.name, figure.ours_label, figure.ours_ms, figure.anchor_label, figure.anchor_ms, ratio,
             figure.goal, ratio <= figure.goal ? "met" : "missed", load_average());
  result_at_most(fmt::format("{} (anchor: {})", figure.name, figure.anchor_label), figure.ours_ms, figure.anchor_ms,
                 "ms", figure.goal);
}

void BM_TaskStart(benchmark::State& state) {
  guarded(state, [&] {
    Workspace space;
    space.start_engine();
    std::vector<double> ours, anchor, create, run, first_page;
    for (auto _ : state) {
      // The first of each makes the task log, the worktree folder and the
      // brain's cache.
      dot_do_start_ms(space);
      engine_task_start(space);
      for (int round = 0; round < kTaskRuns; ++round) {
        anchor.push_back(dot_do_start_ms(space));
        const EngineStart took = engine_task_start(space);
        ours.push_back(took.total);
        create.push_back(took.create);
        run.push_back(took.run);
        first_page.push_back(took.first_page);
      }
    }
    space.stop_engine();
    fmt::print("engine task start, medians: POST tasks {:.3f} ms, POST run {:.3f} ms, "
               "stream until the event {:.3f} ms\n",
               median(create), median(run), median(first_page));
    report_figure(state,
                  {"task start (median of " + std::to_string(kTaskRuns) + ")", "engine POST tasks + run -> first event",
                   median(ours), "dot do -> first task-log line", median(anchor), 1.2},
                  "task_start");
  });
}

// A feed of `count` events as the engine's tasks write them: a task's
// creation, then its moves.
void fill_feed(const std::string& project, std::size_t count) {
  std::string task_id;
  for (std::size_t n = 0; n < count; ++n) {
    if (n % 3 == 0) {
      task_id = util::new_uuid_v4();
      json task = {{"id", task_id},         {"project_id", project}, {"title", kTitle},
                   {"agent", nullptr},      {"status", "created"},   {"result", "created"},
                   {"updated_at", 1765000000 + n}, {"worktree", ""},      {"report", nullptr}};
      check(v0::feed::append(project, "task", {{"task", task}}));
    } else {
      const bool first_move = n % 3 == 1;
      check(v0::feed::append(project, "moved",
                             {{"task_id", task_id},
                              {"from", first_move ? "created" : "running"},
                              {"to", first_move ? "running" : "done"},
                              {"result", first_move ? "running" : "done, added feature.txt"}}));
    }
  }
}

void BM_StreamPage(benchmark::State& state) {
  guarded(state, [&] {
    Workspace space;
    std::vector<std::string> projects;
    for (std::size_t count : kFeedSizes) {
      const fs::path folder = space.root.path / fmt::format("feed-{}", count);
      fs::create_directories(folder);
      projects.push_back(space.add_recent_project(folder));
      const double fill_s = seconds_of([&] { fill_feed(projects.back(), count); });
      fmt::print("filled a feed of {} events through the feed's append in {:.2f} s ({:.1f} MB)\n", count, fill_s,
                 static_cast<double>(fs::file_size(v0::feed::path(projects.back()))) / 1e6);
    }
    space.start_engine();
    std::vector<std::vector<double>> samples(projects.size());
    for (auto _ : state) {
      for (int round = 0; round < kPageWarmUp + kPageRounds; ++round) {
        for (std::size_t i = 0; i < projects.size(); ++i) {
          const std::size_t count = kFeedSizes[i];
          const std::string path = space.stream_path(projects[i], count - 100);
          const auto start = Clock::now();
          HttpAnswer page = space.get(path);
          const double ms = ms_since(start);
          const json events = page.body_json()["events"];
          if (page.status != 200 || events.size() != 100 || events.front()["id"] != count - 99) {
            throw std::runtime_error("a wrong page: " + page.body.substr(0, 300));
          }
          if (round >= kPageWarmUp) samples[i].push_back(ms);
        }
      }
    }
    space.stop_engine();
    for (std::size_t i = 0; i < projects.size(); ++i) {
      record(state, fmt::format("page_{}_ms", kFeedSizes[i]), median(samples[i]));
      fmt::print("stream page of the newest 100 of {:>7} events: median {:.3f} ms, p90 {:.3f} ms\n", kFeedSizes[i],
                 median(samples[i]), percentile(samples[i], 0.9));
    }
    report_figure(state,
                  {"stream page (median of " + std::to_string(kPageRounds) + ")", "100,000 events",
                   median(samples.back()), "1,000 events", median(samples.front()), 1.2},
                  "stream_page");
  });
}

// `corvandel mcp`, kept running; one JSON-RPC line in, one out.
class StdioTools {
 public:
  explicit StdioTools(const Workspace& space) {
    util::Command command = space.command(sidecar_binary());
    command.arg("mcp").stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
    child_ = check(util::spawn(command));
  }
  ~StdioTools() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
  }
  StdioTools(const StdioTools&) = delete;
  StdioTools& operator=(const StdioTools&) = delete;

  std::string call(const std::string& line) {
    check(util::write_all(child_.stdin_pipe().get(), line.data(), line.size()));
    for (std::size_t end = pending_.find('\n');; end = pending_.find('\n')) {
      if (end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char buffer[65536];
      const ssize_t got = ::read(child_.stdout_pipe().get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error("corvandel mcp ended");
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  util::Child child_;
  std::string pending_;
};

void BM_ToolsList(benchmark::State& state) {
  guarded(state, [&] {
    Workspace space;
    space.start_engine();
    const std::string join_token =
        space.post("/v0/join-tokens", json{{"project_id", space.project_id}}.dump(), 200).body_json()["token"];
    HeaderList headers = bearer_of(join_token);
    headers.emplace_back("Content-Type", "application/json");
    const json initialize = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}};
    const HttpAnswer opened = http_exchange(space.port, "POST", "/v0/mcp", headers, initialize.dump());
    const std::string session = opened.header("mcp-session-id");
    if (opened.status != 200 || session.empty()) throw std::runtime_error("no MCP session: " + opened.body);
    headers.emplace_back("Mcp-Session-Id", session);

    StdioTools stdio(space);
    stdio.call(initialize.dump() + "\n");
    const std::string list = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}.dump();
    const std::string list_line = list + "\n";

    std::vector<double> ours, anchor, health;
    std::size_t tools = 0;
    for (auto _ : state) {
      for (int call = 0; call < kToolWarmUp + kToolCalls; ++call) {
        auto start = Clock::now();
        if (http_exchange(space.port, "GET", "/v0/health", {}).status != 200) throw std::runtime_error("unhealthy");
        const double health_ms = ms_since(start);
        start = Clock::now();
        const std::string piped = stdio.call(list_line);
        const double anchor_ms = ms_since(start);
        start = Clock::now();
        const HttpAnswer served = http_exchange(space.port, "POST", "/v0/mcp", headers, list);
        const double ours_ms = ms_since(start);
        const std::size_t served_tools = served.body_json()["result"]["tools"].size();
        tools = json::parse(piped)["result"]["tools"].size();
        if (served.status != 200 || served_tools != tools || tools == 0) {
          throw std::runtime_error("the two lists differ: " + served.body.substr(0, 300));
        }
        if (call < kToolWarmUp) continue;
        ours.push_back(ours_ms);
        anchor.push_back(anchor_ms);
        health.push_back(health_ms);
      }
    }
    space.stop_engine();
    fmt::print("the engine's HTTP exchange alone (GET /v0/health, no token): median {:.3f} ms\n", median(health));
    report_figure(state,
                  {fmt::format("tools/list, {} tools (median of {})", tools, kToolCalls), "engine /v0/mcp",
                   median(ours), "corvandel mcp over stdio", median(anchor), 1.5},
                  "tools_list");
  });
}

// --- the owner amid connections that send no request ---

constexpr int kCrowd = 200;
constexpr int kOwnerRequests = 500;
constexpr int kOwnerWarmUp = 50;

enum class Pace { Silent, ByteByByte };

// A connection to 127.0.0.1 on the port, or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The child's whole life: keep every connection open, open again each the
// engine closes, and with ByteByByte send the next byte of a head that
// never ends every 100 ms. System calls only, on memory made before fork.
[[noreturn]] void crowd_forever(std::uint16_t port, Pace pace, const std::string& head) {
  std::array<pollfd, kCrowd> open{};
  std::array<std::size_t, kCrowd> sent{};
  for (pollfd& one : open) one = {connect_to(port), POLLIN, 0};
  char sink[4096];
  for (;;) {
    ::poll(open.data(), open.size(), 100);
    for (std::size_t i = 0; i < open.size(); ++i) {
      pollfd& one = open[i];
      bool dropped = one.fd < 0;
      if (!dropped && one.revents != 0) dropped = ::recv(one.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0;
      if (!dropped && pace == Pace::ByteByByte) {
        const char next = sent[i] < head.size() ? head[sent[i]] : 'a';
        dropped = ::send(one.fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        ++sent[i];
      }
      if (dropped) {
        if (one.fd >= 0) ::close(one.fd);
        one.fd = connect_to(port);
        sent[i] = 0;
      }
    }
  }
}

// The crowd in a child process of its own, killed when this goes.
class Crowd {
 public:
  Crowd(std::uint16_t port, Pace pace, std::optional<uid_t> stranger) {
    const std::string head = fmt::format("GET /v0/projects HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port);
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ > 0) return;
    if (stranger && (::setgroups(0, nullptr) != 0 || ::setresgid(*stranger, *stranger, *stranger) != 0 ||
                     ::setresuid(*stranger, *stranger, *stranger) != 0)) {
      ::_exit(3);
    }
    crowd_forever(port, pace, head);
  }
  ~Crowd() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  pid_t child_ = -1;
};

// An unused uid, for a crowd of another user; none unless this is root.
std::optional<uid_t> unused_uid() {
  if (::geteuid() != 0) return std::nullopt;
  uid_t uid = 2102;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// The owner's requests, one connection each, in milliseconds.
std::vector<double> owner_requests(const Workspace& space) {
  std::vector<double> took;
  for (int i = 0; i < kOwnerWarmUp + kOwnerRequests; ++i) {
    const auto start = Clock::now();
    if (space.get("/v0/projects").status != 200) throw std::runtime_error("the owner was refused");
    if (i >= kOwnerWarmUp) took.push_back(ms_since(start));
  }
  return took;
}

void BM_OwnerAmidIdleConnections(benchmark::State& state) {
  guarded(state, [&] {
    Workspace space;
    space.start_engine();
    struct Case {
      std::string name;
      Pace pace;
      std::optional<uid_t> stranger;
    };
    std::vector<Case> cases = {{"silent, this user's", Pace::Silent, std::nullopt},
                               {"a head a byte at a time, this user's", Pace::ByteByByte, std::nullopt}};
    if (std::optional<uid_t> stranger = unused_uid()) {
      cases.push_back({"silent, another user's", Pace::Silent, stranger});
      cases.push_back({"a head a byte at a time, another user's", Pace::ByteByByte, stranger});
    } else {
      result_skipped("owner amid another user's connections", "median <= 10 ms", "another user needs root");
    }
    for (auto _ : state) {
      const std::vector<double> alone = owner_requests(space);
      fmt::print("the owner's GET /v0/projects alone: median {:.3f} ms, p90 {:.3f} ms\n", median(alone),
                 percentile(alone, 0.9));
      for (const Case& c : cases) {
        Crowd crowd(space.port, c.pace, c.stranger);
        // The crowd is up once the engine has been dropping and taking it
        // for a moment.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::vector<double> amid = owner_requests(space);
        const std::string figure = fmt::format("owner GET /v0/projects amid {} connections ({})", kCrowd, c.name);
        fmt::print("FIGURE {}: median {:.3f} ms, p90 {:.3f} ms, max {:.3f} ms (alone: median {:.3f} ms; load {:.2f})\n",
                   figure, median(amid), percentile(amid, 0.9), percentile(amid, 1.0), median(alone), load_average());
        result_bound(figure + ", median", median(amid), "ms", 10.0, false,
                     fmt::format("{:.3f} ms alone", median(alone)));
      }
    }
  });
}

}  // namespace

BENCHMARK(BM_TaskStart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerAmidIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
