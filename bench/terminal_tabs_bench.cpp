// Terminal tabs as the window drives them, through the command harness
// (the real daemon and attach bridges, started from corvandel-desktop as
// the window starts them), beside tmux in the same run.
//
//  a. Keystroke round trip: one character sent by write_terminal until its
//     echo arrives in a "terminal-output" event, in a `sh` tab whose
//     program echoes each byte itself (`stty raw -echo; exec cat`); tmux's
//     client attached in a pseudo-terminal, the key written to its terminal
//     and the echo read back from it. Blocks of both alternate, so that
//     they share the machine's load. Beside it, the time until the call's
//     answer: the window's own part of the trip, without the terminal.
//  b. start_terminal until the tab's first output byte (the shell's
//     prompt): the first tab of a window, which starts the daemon, and the
//     median of later tabs; beside them a tmux server with its first
//     session, and later sessions, until an attached client shows the
//     prompt.
//  c. 100 MB of output through a tab (`cat` of a file), from the keystroke
//     that starts it until the marker after it arrives, beside the same
//     command typed into a shell under tmux; the harness's, the daemon's
//     and the bridge's peak memory (VmHWM).
//
// The harness starts the daemon and the bridges from corvandel-desktop, as
// the window does: the harness itself links the whole window library, which
// no role loads.
//
// Needs corvandel-harness and corvandel-desktop (built in this build folder,
// or named by CORVANDEL_HARNESS_BINARY and CORVANDEL_DESKTOP_BINARY) and
// tmux.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "core/base/util/uuid.h"
#include "src/launcher/login_path.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kEventsChannel = 7;
constexpr int kLaterStarts = 20;
constexpr std::size_t kStreamMegabytes = 100;

fs::path harness_binary() {
  if (const char* named = std::getenv("CORVANDEL_HARNESS_BINARY")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "harness" / "corvandel-harness";
}

// The value of a string field in a JSON line, found without parsing the
// line: output events carry megabytes, and their fields hold no escapes.
std::string_view string_field(std::string_view line, std::string_view name) {
  std::string key = fmt::format("\"{}\":\"", name);
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::size_t from = at + key.size();
  std::size_t end = line.find('"', from);
  return end == std::string_view::npos ? std::string_view{} : line.substr(from, end - from);
}

// A harness with private homes, its one events channel registered, and the
// output of one tab at a time gathered from its events.
class Harness {
 public:
  Harness() {
    for (const char* folder : {"p", "home", "data", "state", "config", "cache"}) {
      fs::create_directories(dir_.path / folder);
    }
    util::Command command(harness_binary().native());
    command.arg("--project").arg((dir_.path / "p").native()).current_dir(dir_.path / "p");
    command.arg("--roles-from").arg(desktop_binary().native());
    command.env("HOME", (dir_.path / "home").native())
        .env("XDG_DATA_HOME", (dir_.path / "data").native())
        .env("XDG_STATE_HOME", (dir_.path / "state").native())
        .env("XDG_CONFIG_HOME", (dir_.path / "config").native())
        .env("XDG_CACHE_HOME", (dir_.path / "cache").native())
        .env("CORVANDEL_HOME", corvandel_home().native())
        .env("SHELL", "/bin/sh")
        // The window takes the login shell's PATH when it starts, before
        // any tab, and its daemon inherits the mark: the harness stands in
        // for a window that has done so.
        .env(std::string(launcher::kLoginPathMark), "1")
        .stdin_mode(util::Stdio::Piped)
        .stdout_mode(util::Stdio::Piped)
        .stderr_mode(util::Stdio::Null);
    child_ = check(util::spawn(command));
    json subscribed = call("subscribe_terminal_events", {{"events", {{"__channel", kEventsChannel}}}});
    if (subscribed["ok"] != true) throw std::runtime_error("subscribe failed: " + subscribed.dump());
  }

  ~Harness() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
    stop_scheduler(corvandel_home() / "tasks", desktop_binary());
    pid_t daemon = daemon_pid();
    if (daemon > 0 && ::kill(daemon, SIGTERM) == 0) {
      for (int i = 0; i < 250 && ::kill(daemon, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  fs::path corvandel_home() const { return dir_.path / "h"; }
  pid_t pid() const { return static_cast<pid_t>(child_.id()); }

  pid_t daemon_pid() const {
    std::ifstream file(corvandel_home() / "daemon" / "daemon.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }

  // The attach bridge of the open tab: the harness's child in that role.
  pid_t bridge_pid() const {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid()))) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        std::ifstream cmdline(fmt::format("/proc/{}/cmdline", child));
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.find("--corvandel-attach") != std::string::npos) return child;
      }
    }
    throw std::runtime_error("no attach bridge under the harness");
  }

  int send(const std::string& cmd, json args) {
    int id = ++last_id_;
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    check(util::write_all(child_.stdin_pipe().get(), line.data(), line.size()));
    return id;
  }

  // Reads up to the answer of `id`, gathering the tab's output on the way.
  json answer(int id) {
    for (;;) {
      std::string_view line = next_line();
      if (line.starts_with("{\"id\":")) {
        json reply = json::parse(line);
        if (reply["id"] == id) return reply;
      }
    }
  }

  json call(const std::string& cmd, json args) { return answer(send(cmd, std::move(args))); }

  // The open tab, whose output gathers in tail().
  void start_tab() {
    tab_ = util::new_uuid_v4();
    tail_.clear();
    received_ = 0;
    json started = call("start_terminal", {{"target", {{"kind", "shell"}}}, {"sessionId", tab_}, {"cols", kCols},
                                           {"rows", kRows}});
    if (started["ok"] != true) throw std::runtime_error("start_terminal failed: " + started.dump());
  }

  // start_terminal until the tab's first output byte, in milliseconds.
  double start_tab_until_first_byte() {
    tab_ = util::new_uuid_v4();
    tail_.clear();
    received_ = 0;
    auto start = Clock::now();
    send("start_terminal", {{"target", {{"kind", "shell"}}}, {"sessionId", tab_}, {"cols", kCols}, {"rows", kRows}});
    while (received_ == 0) (void)next_line();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  void close_tab() {
    json closed = call("close_terminal", {{"sessionId", tab_}});
    if (closed["ok"] != true) throw std::runtime_error("close_terminal failed: " + closed.dump());
  }

  int write(std::string_view data) { return send("write_terminal", {{"sessionId", tab_}, {"data", data}}); }

  void read_until(std::string_view marker) {
    while (tail_.find(marker) == std::string::npos) (void)next_line();
  }

  struct Trip {
    double echoed_us = 0;
    double answered_us = 0;
  };

  // One key by write_terminal until its echo, and until the call's answer
  // (the window's own part of the trip), in microseconds.
  Trip round_trip(std::string_view key) {
    tail_.clear();
    auto start = Clock::now();
    int id = write(key);
    std::optional<double> answered, echoed;
    while (!answered || !echoed) {
      std::string_view line = next_line();
      auto now = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!echoed && tail_.find(key) != std::string::npos) echoed = now;
      if (!answered && line.starts_with("{\"id\":") && json::parse(line)["id"] == id) answered = now;
    }
    return Trip{*echoed, *answered};
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t truncations() const { return truncations_; }

 private:
  static constexpr std::string_view kTruncated = " bytes of earlier output were truncated";

  // The next line of the harness; an output event of the tab is gathered.
  std::string_view next_line() {
    pending_.erase(0, consumed_);
    consumed_ = 0;
    std::size_t end;
    while ((end = pending_.find('\n', scanned_)) == std::string::npos) {
      scanned_ = pending_.size();
      static std::array<char, 1 << 20> buffer;
      ssize_t n = ::read(child_.stdout_pipe().get(), buffer.data(), buffer.size());
      if (n <= 0) throw std::runtime_error("the harness ended");
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    scanned_ = 0;
    consumed_ = end + 1;
    std::string_view line(pending_.data(), end);
    if (line.find("\"terminal-output\"") != std::string_view::npos && string_field(line, "sessionId") == tab_) {
      gather(string_field(line, "data"));
    }
    return line;
  }

  void gather(std::string_view base64) {
    auto bytes = check(util::base64_decode(base64));
    received_ += bytes.size();
    std::size_t from = tail_.size() >= kTruncated.size() ? tail_.size() - kTruncated.size() + 1 : 0;
    tail_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = tail_.find(kTruncated, from); at != std::string::npos; at = tail_.find(kTruncated, at + 1)) {
      ++truncations_;
    }
    if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 1024);
  }

  TempRoot dir_;
  util::Child child_;
  std::string pending_;
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;
  int last_id_ = 0;
  std::string tab_;
  std::string tail_;
  std::uint64_t received_ = 0;
  std::uint64_t truncations_ = 0;
};

// --- a. Keystroke round trip ------------------------------------------------------

// The tab's shell turns into a program that echoes each byte itself; the
// marker is printed in two pieces so that the shell's echo of the line is
// not taken for it.
constexpr std::string_view kEchoLine = "stty raw -echo; printf 'ready-%s' for-you; exec cat\r";

std::vector<Harness::Trip> round_trips(Harness& harness) {
  std::vector<Harness::Trip> samples;
  for (int i = 0; i < kWarmUpTrips + kRoundTrips; ++i) {
    Harness::Trip trip = harness.round_trip(i % 2 == 0 ? "k" : "j");
    if (i >= kWarmUpTrips) samples.push_back(trip);
  }
  return samples;
}

void BM_TabKeystroke(benchmark::State& state) {
  std::vector<double> ours, theirs, answered;
  for (auto _ : state) {
    Harness harness;
    harness.start_tab();
    (void)harness.write(kEchoLine);
    harness.read_until(kReadyMarker);
    Tmux tmux("echo", kEchoScript);
    Screen client = Screen::open(tmux.attach("echo"), tmux.dir.path);
    if (!client.read_until(kReadyMarker)) throw std::runtime_error("tmux showed nothing");
    for (int block = 0; block < 4; ++block) {
      for (const Harness::Trip& trip : round_trips(harness)) {
        ours.push_back(trip.echoed_us);
        answered.push_back(trip.answered_us);
      }
      for (double us : bench::round_trips(client)) theirs.push_back(us);
    }
  }
  record(state, "a_keystroke_p50_us_corvandel", percentile(ours, 0.5));
  record(state, "a_keystroke_p50_us_tmux", percentile(theirs, 0.5));
  record(state, "a_keystroke_p99_us_corvandel", percentile(ours, 0.99));
  record(state, "a_keystroke_p99_us_tmux", percentile(theirs, 0.99));
  record(state, "a_answer_p50_us_corvandel", percentile(answered, 0.5));
}

// --- b. start_terminal to the first byte -----------------------------------------------

constexpr std::string_view kPromptScript = "PS1='ready-for-you' exec sh";

// From `start` (which makes the session `name`) until a client attached to
// it shows the session's prompt, in milliseconds.
double tmux_until_prompt(const std::string& name, const std::function<void()>& start,
                         const std::optional<Tmux>& tmux) {
  const auto began = Clock::now();
  start();
  Screen client = Screen::open(tmux->attach(name), tmux->dir.path);
  if (!client.read_until(kReadyMarker)) throw std::runtime_error("tmux showed no prompt");
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

void BM_TabStart(benchmark::State& state) {
  double first = 0;
  std::vector<double> later;
  for (auto _ : state) {
    Harness harness;
    first = harness.start_tab_until_first_byte();
    harness.close_tab();
    for (int i = 0; i < kLaterStarts; ++i) {
      later.push_back(harness.start_tab_until_first_byte());
      harness.close_tab();
    }
  }
  record(state, "b_first_tab_ms", first);
  record(state, "b_later_tab_median_ms", median(later));
  record(state, "b_later_tab_p99_ms", percentile(later, 0.99));

  // tmux's way to the same: a server and a session of a shell whose prompt
  // is the marker, then later sessions on that server, each with a client
  // attached in a pseudo-terminal until the prompt shows.
  std::optional<Tmux> tmux;
  const double tmux_first = tmux_until_prompt("t0", [&] { tmux.emplace("t0", std::string(kPromptScript)); }, tmux);
  std::vector<double> tmux_later;
  for (int i = 1; i <= kLaterStarts; ++i) {
    const std::string name = fmt::format("t{}", i);
    tmux_later.push_back(tmux_until_prompt(name, [&] {
      run_captured(tmux->command({"new-session", "-d", "-s", name, "-x", std::to_string(kCols), "-y",
                                  std::to_string(kRows), std::string(kPromptScript)}));
    }, tmux));
  }
  record(state, "b_first_tab_ms_tmux", tmux_first);
  record(state, "b_later_tab_median_ms_tmux", median(tmux_later));
  record(state, "b_later_tab_p99_ms_tmux", percentile(tmux_later, 0.99));
}

// --- c. 100 MB through a tab ---------------------------------------------------------

void BM_TabThroughput(benchmark::State& state) {
  const fs::path& file = output_file(kStreamMegabytes);
  double seconds = 0;
  double received_mb = 0, truncations = 0;
  double harness_idle = 0, harness_peak = 0, daemon_idle = 0, daemon_peak = 0, bridge_idle = 0, bridge_peak = 0;
  for (auto _ : state) {
    Harness harness;
    harness.start_tab();
    (void)harness.write("echo ready-$((40+2))\r");
    harness.read_until("ready-42");
    pid_t daemon = harness.daemon_pid(), bridge = harness.bridge_pid();
    harness_idle = status_mib(harness.pid(), "VmRSS");
    daemon_idle = status_mib(daemon, "VmRSS");
    bridge_idle = status_mib(bridge, "VmRSS");
    std::uint64_t before = harness.received();
    auto start = Clock::now();
    (void)harness.write(fmt::format("cat '{}'; echo end-$((40+2))\r", file.native()));
    harness.read_until("end-42");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    received_mb = static_cast<double>(harness.received() - before) / kMegabyte;
    truncations = static_cast<double>(harness.truncations());
    harness_peak = status_mib(harness.pid(), "VmHWM");
    daemon_peak = status_mib(daemon, "VmHWM");
    bridge_peak = status_mib(bridge, "VmHWM");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamMegabytes * kMegabyte));
  record(state, "c_seconds", seconds);
  record(state, "c_received_MB", received_mb);
  record(state, "c_truncations", truncations);
  record(state, "c_harness_idle_rss_MiB", harness_idle);
  record(state, "c_harness_peak_rss_MiB", harness_peak);
  record(state, "c_daemon_idle_rss_MiB", daemon_idle);
  record(state, "c_daemon_peak_rss_MiB", daemon_peak);
  record(state, "c_bridge_idle_rss_MiB", bridge_idle);
  record(state, "c_bridge_peak_rss_MiB", bridge_peak);

  // The same command typed into a shell under tmux, until the marker
  // after it shows on its client.
  Tmux tmux("stream", std::string(kPromptScript));
  Screen client = Screen::open(tmux.attach("stream"), tmux.dir.path);
  if (!client.read_until(kReadyMarker)) throw std::runtime_error("tmux showed no prompt");
  const auto start = Clock::now();
  client.type(fmt::format("cat '{}'; echo end-$((40+2))\r", file.native()));
  if (!client.read_until("end-42")) throw std::runtime_error("tmux's client ended");
  record(state, "c_seconds_tmux", std::chrono::duration<double>(Clock::now() - start).count());
}

// --- Summary -------------------------------------------------------------------

void print_row(const char* label, const std::string& ours_name, const std::string& tmux_name, const char* goal) {
  auto ours = figures().find(ours_name);
  if (ours == figures().end()) return;
  auto theirs = figures().find(tmux_name);
  std::string tmux = theirs != figures().end() ? fmt::format("{:.2f}", theirs->second) : "";
  std::string ratio = theirs != figures().end() && theirs->second > 0
                          ? fmt::format("{:.2f}x", ours->second / theirs->second)
                          : "";
  std::fprintf(stderr, "%-46s %12.2f %12s %8s  %s\n", label, ours->second, tmux.c_str(), ratio.c_str(), goal);
}

// Ours against tmux's figure, where less is better.
void result_against_tmux(const std::string& what, const std::string& ours, const std::string& tmux,
                         std::string_view unit, double goal) {
  auto mine = figures().find(ours);
  auto theirs = figures().find(tmux);
  if (mine != figures().end() && theirs != figures().end()) {
    result_at_most(what, mine->second, theirs->second, unit, goal);
  }
}

void print_results() {
  result_against_tmux("tab: keystroke round trip, p50 (anchor: tmux)", "a_keystroke_p50_us_corvandel",
                      "a_keystroke_p50_us_tmux", "us", 1.0);
  result_against_tmux("tab: keystroke round trip, p99 (anchor: tmux)", "a_keystroke_p99_us_corvandel",
                      "a_keystroke_p99_us_tmux", "us", 1.5);
  // The window's own part of the trip leaves the terminal most of it.
  result_against_tmux("tab: write_terminal answered, p50 (anchor: tmux's whole round trip)",
                      "a_answer_p50_us_corvandel", "a_keystroke_p50_us_tmux", "us", 0.5);
  result_against_tmux("tab: first tab, start to prompt (anchor: tmux server and session)", "b_first_tab_ms",
                      "b_first_tab_ms_tmux", "ms", 1.5);
  result_against_tmux("tab: later tabs, start to prompt, median (anchor: tmux session)", "b_later_tab_median_ms",
                      "b_later_tab_median_ms_tmux", "ms", 1.5);
  result_against_tmux("tab: later tabs, start to prompt, p99 (anchor: tmux session)", "b_later_tab_p99_ms",
                      "b_later_tab_p99_ms_tmux", "ms", 1.5);
  result_against_tmux("tab: 100 MB of output to the marker after it (anchor: tmux)", "c_seconds", "c_seconds_tmux", "s",
                      1.5);
  // The rings and the frames in flight, no more.
  for (const char* process : {"harness", "daemon", "bridge"}) {
    auto idle = figures().find(fmt::format("c_{}_idle_rss_MiB", process));
    auto peak = figures().find(fmt::format("c_{}_peak_rss_MiB", process));
    if (idle == figures().end() || peak == figures().end()) continue;
    result_bound(fmt::format("tab: {} peak RSS over 100 MB", process), peak->second, "MiB", idle->second + 12);
  }
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::fprintf(stderr, "\nharness: %s; load average (1 min) now %.2f\n", harness_binary().c_str(), load_average());
  std::fprintf(stderr, "%-46s %12s %12s %8s  %s\n", "figure", "corvandel", "tmux", "ratio", "goal");
  print_row("a. keystroke round trip, p50 (us)", "a_keystroke_p50_us_corvandel", "a_keystroke_p50_us_tmux",
            "<= 1.0x");
  print_row("a. keystroke round trip, p99 (us)", "a_keystroke_p99_us_corvandel", "a_keystroke_p99_us_tmux", "<= 1.5x");
  print_row("a. write_terminal answered, p50 (us)", "a_answer_p50_us_corvandel", "", "reported");
  print_row("b. first tab, start to first byte (ms)", "b_first_tab_ms", "", "reported");
  print_row("b. later tabs, median (ms)", "b_later_tab_median_ms", "", "reported");
  print_row("b. later tabs, p99 (ms)", "b_later_tab_p99_ms", "", "reported");
  print_row("c. 100 MB through a tab (s)", "c_seconds", "", "reported");
  print_row("c. MB received in events", "c_received_MB", "", "reported");
  print_row("c. truncation notices", "c_truncations", "", "reported");
  for (const char* process : {"harness", "daemon", "bridge"}) {
    print_row(fmt::format("c. {} RSS before (MiB)", process).c_str(), fmt::format("c_{}_idle_rss_MiB", process), "",
              "reported");
    print_row(fmt::format("c. {} peak RSS (MiB)", process).c_str(), fmt::format("c_{}_peak_rss_MiB", process), "",
              "reported");
  }
  print_results();
}

}  // namespace

BENCHMARK(BM_TabKeystroke)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabStart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);
