// A chat run's output stream as the window receives it, through the command
// harness: a fake agent (tests/fixtures/chat, scenario "stream") writes
// 100 MB of 1 KiB stream-json lines; chat_run reads, watches and sends each
// as a "line" event, which the harness writes as the window's channel
// line. Beside it, in the same run, the same stream through `jq -c .` and a
// bare read of the pipe.
//
//  a. time from the chat_run request (sent once the harness has answered
//     its first request) to its "exit" event, against jq's and the bare
//     read's time for the same stream (goal: at least jq's throughput);
//  b. per-line latency at 1,000 lines a second, from the time the agent
//     wrote a line (carried in the line) to its event's arrival: p50, p99.
//
// Needs corvandel-harness (built in this build folder, or named by
// CORVANDEL_HARNESS_BINARY), python3 and jq.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "core/base/util/process.h"

namespace {

using namespace corvandel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamLines = 100 * 1000;  // 1 KiB each: 100 MB
constexpr int kLatencyLines = 3000;
constexpr int kLatencyRate = 1000;

fs::path harness_binary() {
  if (const char* named = std::getenv("CORVANDEL_HARNESS_BINARY")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "harness" / "corvandel-harness";
}

std::map<std::string, double>& figures() {
  static std::map<std::string, double> kept;
  return kept;
}

void record(benchmark::State& state, const std::string& name, double value) {
  state.counters[name] = value;
  figures()[name] = value;
}

struct TempFolder {
  TempFolder() {
    char name[] = "/tmp/corvandel-chat-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

fs::path run_folder(const fs::path& root, const std::string& name) {
  fs::path folder = root / name;
  fs::create_directories(folder);
  std::ofstream(folder / "scenario") << "stream";
  return folder;
}

// The agent's stream, through `filter` when given, read here to its end;
// timed from the start to the end of the output.
double piped_seconds(const fs::path& root, const std::string& filter) {
  const fs::path cwd = run_folder(root, filter.empty() ? "bare" : "filtered");
  std::string pipeline = "exec \"$0\"";
  if (!filter.empty()) pipeline = "\"$0\" | " + filter;
  util::Command command("/bin/sh");
  command.arg("-c").arg(pipeline).arg((fs::path(CORVANDEL_CHAT_FAKES) / "opencode").native());
  command.current_dir(cwd)
      .env("CHAT_FAKE_LINES", std::to_string(kStreamLines))
      .env("CHAT_FAKE_RATE", "0")
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Null);
  const auto start = Clock::now();
  auto child = util::spawn(command);
  if (!child) throw std::runtime_error(child.error().full_message());
  std::vector<char> buffer(1 << 16);
  while (::read(child->stdout_pipe().get(), buffer.data(), buffer.size()) > 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)child->wait();
  return seconds;
}

// A harness reading requests from a pipe and writing lines we read.
class Harness {
 public:
  explicit Harness(const fs::path& root, std::size_t lines, int rate) : store_(root / "corvandel" / "tasks") {
    for (const char* folder : {"p", "home", "data", "state", "config", "cache", "corvandel"}) {
      fs::create_directories(root / folder);
    }
    util::Command command(harness_binary().native());
    command.arg("--project").arg((root / "p").native()).current_dir(root / "p");
    command.env("HOME", (root / "home").native())
        .env("XDG_DATA_HOME", (root / "data").native())
        .env("XDG_STATE_HOME", (root / "state").native())
        .env("XDG_CONFIG_HOME", (root / "config").native())
        .env("XDG_CACHE_HOME", (root / "cache").native())
        .env("CORVANDEL_HOME", (root / "corvandel").native())
        .env("SHELL", "/bin/sh")
        .env("CORVANDEL_OPENCODE_BIN", (fs::path(CORVANDEL_CHAT_FAKES) / "opencode").native())
        .env("CHAT_FAKE_LINES", std::to_string(lines))
        .env("CHAT_FAKE_RATE", std::to_string(rate));
    command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
    auto child = util::spawn(command);
    if (!child) throw std::runtime_error(child.error().full_message());
    child_ = std::move(*child);
  }
  ~Harness() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
    bench::stop_scheduler(store_, harness_binary());
  }

  // Waits for the answer to a cheap request: the harness's own start (it
  // loads the whole window library) is no part of a chat run, which a
  // running window serves.
  void wait_until_ready() {
    send(R"({"id":0,"cmd":"preview_token","args":{}})");
    read_lines([](std::string_view line) { return !line.starts_with(R"({"id":0,)"); });
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(child_.stdin_pipe().get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("harness input closed");
    }
  }
  // Calls on_line for every output line until it returns false.
  template <class OnLine>
  void read_lines(OnLine&& on_line) {
    std::vector<char> buffer(1 << 16);
    while (true) {
      for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        const bool more = on_line(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 1);
        if (!more) return;
      }
      const ssize_t n = ::read(child_.stdout_pipe().get(), buffer.data(), buffer.size());
      if (n <= 0) throw std::runtime_error("harness ended");
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  fs::path store_;
  util::Child child_;
  std::string pending_;
};

std::string chat_run_request(const fs::path& cwd) {
  return fmt::format(
      R"({{"id":1,"cmd":"chat_run","args":{{"turn":{{"runId":"bench","agent":"opencode","cwd":"{}","prompt":"go","model":"m"}},"onEvent":{{"__channel":1}}}}}})",
      cwd.native());
}

bool is_exit(std::string_view line) { return line.find(R"("kind":"exit")") != std::string_view::npos; }

void BM_ChatStream(benchmark::State& state) {
  double ours = 0, jq = 0, bare = 0, lines_seen = 0;
  for (auto _ : state) {
    TempFolder root;
    bare = piped_seconds(root.path, "");
    jq = piped_seconds(root.path, "jq -c .");
    Harness harness(root.path, kStreamLines, 0);
    harness.wait_until_ready();
    const fs::path cwd = run_folder(root.path, "chat");
    std::size_t lines = 0;
    const auto start = Clock::now();
    harness.send(chat_run_request(cwd));
    harness.read_lines([&](std::string_view line) {
      if (line.find(R"("kind":"line")") != std::string_view::npos) ++lines;
      return !is_exit(line);
    });
    ours = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(ours);
    lines_seen = static_cast<double>(lines);
  }
  record(state, "a_chat_run_s", ours);
  record(state, "a_jq_s", jq);
  record(state, "a_bare_read_s", bare);
  record(state, "a_line_events", lines_seen);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_ChatLineLatency(benchmark::State& state) {
  std::vector<double> latencies_us;
  for (auto _ : state) {
    TempFolder root;
    Harness harness(root.path, kLatencyLines, kLatencyRate);
    harness.send(chat_run_request(run_folder(root.path, "latency")));
    harness.read_lines([&](std::string_view line) {
      // The line's own "sent" time, inside the event's escaped text.
      constexpr std::string_view kSent = R"(\"sent\":)";
      const std::size_t at = line.find(kSent);
      if (at != std::string_view::npos) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const double sent = std::strtod(std::string(line.substr(at + kSent.size(), 32)).c_str(), nullptr);
        latencies_us.push_back((now - sent) * 1e6);
      }
      return !is_exit(line);
    });
  }
  record(state, "b_latency_p50_us", percentile(latencies_us, 0.50));
  record(state, "b_latency_p99_us", percentile(latencies_us, 0.99));
  record(state, "b_lines", static_cast<double>(latencies_us.size()));
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& f = figures();
  std::fprintf(stderr, "\nchat run, 100 MB of 1 KiB stream-json lines to \"exit\": %.2f s (%.0f line events)\n",
               f["a_chat_run_s"], f["a_line_events"]);
  std::fprintf(stderr, "jq -c . over the same stream: %.2f s; bare pipe read: %.2f s\n", f["a_jq_s"], f["a_bare_read_s"]);
  std::fprintf(stderr, "throughput against jq: %.2fx (goal >= 1.0x)\n",
               f["a_chat_run_s"] > 0 ? f["a_jq_s"] / f["a_chat_run_s"] : 0.0);
  std::fprintf(stderr, "per-line latency at %d lines/s: p50 %.0f us, p99 %.0f us (%.0f lines)\n", kLatencyRate,
               f["b_latency_p50_us"], f["b_latency_p99_us"], f["b_lines"]);
  if (f["a_chat_run_s"] > 0) {
    // Throughput at least jq's: the time at most jq's.
    bench::result_at_most("chat run, 100 MB stream to its exit event (anchor: jq -c .)", f["a_chat_run_s"], f["a_jq_s"], "s",
                   1.0);
  }
  if (f["b_lines"] > 0) {
    // A line reaches the window well within a frame; the slowest within one.
    bench::result_bound(fmt::format("chat run line latency at {} lines/s, p50", kLatencyRate), f["b_latency_p50_us"] / 1000,
                 "ms", 1);
    bench::result_bound(fmt::format("chat run line latency at {} lines/s, p99", kLatencyRate), f["b_latency_p99_us"] / 1000,
                 "ms", 16);
  }
}

}  // namespace

BENCHMARK(BM_ChatStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatLineLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);
