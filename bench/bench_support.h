// Pieces the terminal benchmarks share: clients in pseudo-terminals read as
// fast as they write, a tmux server of its own socket, keystroke round
// trips, and the figures of a run for its summary.
#pragma once

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_result.h"
#include "core/agents/discovery/discovery.h"
#include "core/automation/background/background.h"
#include "core/base/util/process.h"
#include "core/terminal/terminal/pty_process.h"

namespace corvandel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
constexpr std::size_t kMegabyte = 1000 * 1000;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRoundTrips = 2000;
constexpr int kWarmUpTrips = 50;

template <class T>
inline T check(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  return std::move(*result);
}

inline void check(Result<void> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
}

// Short, because the daemon's socket path must fit a Unix socket address.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string pattern = "/tmp/cvb-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// `program` with nothing of this process's environment but private folders
// below `root` (the home "home", and the XDG data, state, config and cache
// folders), the given Corvandel home, a plain PATH and locale, and /bin/sh
// as the shell.
inline util::Command private_command(const std::string& program, const fs::path& root,
                                     const fs::path& corvandel_home) {
  util::Command command(program);
  command.env_clear()
      .env("HOME", (root / "home").native())
      .env("CORVANDEL_HOME", corvandel_home.native())
      .env("XDG_DATA_HOME", (root / "data").native())
      .env("XDG_STATE_HOME", (root / "state").native())
      .env("XDG_CONFIG_HOME", (root / "config").native())
      .env("XDG_CACHE_HOME", (root / "cache").native())
      .env("PATH", "/usr/bin:/bin")
      .env("LANG", "C.UTF-8")
      .env("SHELL", "/bin/sh");
  return command;
}

// Stops the background scheduler of the store folder and waits until it has:
// the harness or window a benchmark starts launches one, which outlives it
// by design.
inline void stop_scheduler(const fs::path& store_directory, const fs::path& executable) {
  automations::background::BackgroundScheduler scheduler(store_directory, executable);
  const auto status = scheduler.status();
  if (status.running) (void)scheduler.stop_owner(status.owner);
}

// corvandel-desktop of this build folder, or the one CORVANDEL_DESKTOP_BINARY
// names: the program a window starts its terminal daemon and tabs from.
inline fs::path desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "corvandel-desktop";
}

inline fs::path tmux_binary() {
  auto found = util::which("tmux");
  if (!found) throw std::runtime_error("tmux is not installed");
  return *found;
}

// Printable lines of 80 bytes with their line feed, `megabytes` MB in all.
inline const fs::path& output_file(std::size_t megabytes) {
  static TempRoot files;
  static std::map<std::size_t, fs::path> made;
  auto& path = made[megabytes];
  if (!path.empty()) return path;
  path = files.path / fmt::format("output-{}mb.txt", megabytes);
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t written = 0, n = 0; written < megabytes * kMegabyte; written += line.size(), ++n) {
    line = fmt::format("{:08} ", n) + std::string(70, static_cast<char>('a' + n % 26)) + "\n";
    line.resize(std::min<std::size_t>(line.size(), megabytes * kMegabyte - written));
    if (line.size() < 80) line.back() = '\n';
    out << line;
  }
  return path;
}

// A field of /proc/<pid>/status in KiB: VmRSS (resident now), VmHWM (peak).
inline double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return static_cast<double>(std::stoull(line.substr(field.size() + 1))) / 1024.0;
    }
  }
  throw std::runtime_error(fmt::format("no {} for process {}", field, pid));
}

// User plus system CPU seconds of a stat file of /proc: a process's (a
// zombie's too), or one thread's under /proc/<pid>/task.
inline double cpu_seconds_of(const fs::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the calling thread, and of the children waited for so far:
// timing in CPU time lets a loaded machine's waits count for neither side.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What `work` costs by `clock` (one of the two above).
inline double cpu_seconds_spent(double (*clock)(), const std::function<void()>& work) {
  const double start = clock();
  work();
  return clock() - start;
}

inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A store's call beside the bare statement it stands on, both in every
// iteration so that they share the machine's moments, each timed by `clock`
// (wall_seconds, or thread_cpu_seconds where a loaded machine's waits for a
// core should count for neither). The reported time is the store's; the
// counters "store_<unit>" and "bare_<unit>" (per call, `per_second` units a
// second) and "ratio" go to the summary.
template <class StoreSide, class BareSide>
void paired(benchmark::State& state, StoreSide store_side, BareSide bare_side, double (*clock)(),
            double per_second, const std::string& unit) {
  double store_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    bare_total += cpu_seconds_spent(clock, bare_side);
    const double spent = cpu_seconds_spent(clock, store_side);
    store_total += spent;
    state.SetIterationTime(spent);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_" + unit] = store_total / n * per_second;
  state.counters["bare_" + unit] = bare_total / n * per_second;
  state.counters["ratio"] = store_total / bare_total;
}

// User plus system CPU seconds a process has used so far (a zombie's too).
inline double cpu_seconds(pid_t pid) { return cpu_seconds_of(fmt::format("/proc/{}/stat", pid)); }

inline std::string run_captured(util::Command command) {
  command.stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null).stdin_mode(util::Stdio::Null);
  auto child = check(util::spawn(command));
  std::string out = check(util::read_all(child.stdout_pipe().get()));
  int status = check(child.wait());
  if (util::exit_code(status) != 0) throw std::runtime_error("command failed: " + command.program());
  return out;
}

// Runs the program (the first word) with its arguments in the folder; its
// standard output, or a thrown failure.
inline std::string run_in(const fs::path& folder, std::vector<std::string> args) {
  util::Command command(args.front());
  args.erase(args.begin());
  command.args(args).current_dir(folder);
  return run_captured(command);
}

inline double seconds_of(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A git repository "repo" under `root` with `count` tracked files in 100
// folders, `text(n)` the content of file n, in one commit.
inline fs::path tracked_repository(const fs::path& root, int count, const std::function<std::string(int)>& text) {
  fs::path repo = root / "repo";
  fs::create_directories(repo);
  run_in(repo, {"git", "init", "-q", "-b", "main"});
  run_in(repo, {"git", "config", "user.name", "Bench"});
  run_in(repo, {"git", "config", "user.email", "bench@example.invalid"});
  for (int n = 0; n < count; ++n) {
    fs::path file = repo / fmt::format("src/d{:03}/f{:05}.txt", n % 100, n);
    if (n < 100) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text(n);
  }
  run_in(repo, {"git", "add", "-A"});
  run_in(repo, {"git", "commit", "-q", "-m", "tree"});
  return repo;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

inline double load_average() {
  double one_minute = 0;
  std::ifstream("/proc/loadavg") >> one_minute;
  return one_minute;
}

// The figures of this run, by name, for the summary.
inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> values;
  return values;
}

inline void record(benchmark::State& state, const std::string& name, double value) {
  state.counters[name] = value;
  figures()[name] = value;
}

// What a benchmark compares with the bare work it stands on.
struct Comparison {
  std::string label;       // "gate_begin"
  std::string key;         // its counter, "gate_begin_ms"
  std::string bare_label;  // "bare git"
  double goal = 0;         // the largest acceptable ratio of the medians
};

// `runs` interleaved runs of each after one run of the bare work that
// warms the page cache for both; records the medians and their ratio and
// prints them with the goal and the machine's load.
inline void compare_with_bare(benchmark::State& state, const Comparison& what, int runs,
                              const std::function<void()>& bare_work, const std::function<void()>& work) {
  std::vector<double> bare, ours;
  for (auto _ : state) {
    bare_work();
    for (int run = 0; run < runs; ++run) {
      bare.push_back(seconds_of(bare_work));
      ours.push_back(seconds_of(work));
    }
  }
  const double ratio = median(ours) / median(bare);
  record(state, "bare_ms", median(bare) * 1000);
  record(state, what.key, median(ours) * 1000);
  record(state, "ratio", ratio);
  fmt::print("{} median {:.1f} ms, {} median {:.1f} ms, ratio {:.2f} (goal <= {}), load {:.2f}\n", what.label,
             median(ours) * 1000, what.bare_label, median(bare) * 1000, ratio, what.goal, load_average());
  result_at_most(fmt::format("{}, median (anchor: {})", what.label, what.bare_label), median(ours) * 1000,
                 median(bare) * 1000, "ms", what.goal);
}

// A client in a pseudo-terminal of kCols x kRows, read as fast as it writes.
struct Screen {
  terminal::PtyProcess process;
  terminal::PtyReader reader;
  std::uint64_t shown = 0;
  std::uint64_t truncations = 0;  // the bridge's notices of output it lost
  std::uint64_t dropped = 0;      // the bytes those notices counted
  std::string tail;               // the last bytes, where markers are looked for

  static constexpr std::string_view kTruncated = " bytes of earlier output were truncated";

  static Screen open(terminal::PtyCommand command, const fs::path& cwd) {
    command.set_env("TERM", "xterm-256color");
    auto [process, reader] = check(terminal::PtyProcess::spawn(std::move(command), cwd, kCols, kRows));
    return Screen{std::move(process), std::move(reader)};
  }

  pid_t pid() const { return static_cast<pid_t>(*process.child->process_id()); }

  // Until `marker` shows (true) or the client's output ends (false).
  bool read_until(std::string_view marker) {
    static std::array<char, 65536> buffer;
    for (;;) {
      if (tail.find(marker) != std::string::npos) return true;
      std::size_t n = check(reader.read(buffer));
      if (n == 0) return false;
      shown += n;
      std::size_t from = tail.size() >= kTruncated.size() ? tail.size() - kTruncated.size() + 1 : 0;
      tail.append(buffer.data(), n);
      for (std::size_t at = tail.find(kTruncated, from); at != std::string::npos;
           at = tail.find(kTruncated, at + 1)) {
        count_truncation(at);
      }
      if (tail.size() > 8192) tail.erase(0, tail.size() - 1024);
    }
  }
  void type(std::string_view keys) { check(process.writer.write_all(keys)); }

  // The key's echo, and nothing older, ends the wait.
  double round_trip_us(std::string_view key) {
    tail.clear();
    auto start = Clock::now();
    type(key);
    if (!read_until(key)) throw std::runtime_error("the client ended");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  void count_truncation(std::size_t at) {
    ++truncations;
    std::size_t digits = at;
    while (digits > 0 && tail[digits - 1] >= '0' && tail[digits - 1] <= '9') --digits;
    if (digits < at) dropped += std::stoull(tail.substr(digits, at - digits));
  }
};


// --- tmux --------------------------------------------------------------------

// A tmux server of its own socket, without a status line (its clock would
// redraw the screen). A second, idle session keeps the server alive after
// the measured one ends, so that its peak can still be read.
struct Tmux {
  TempRoot dir;
  fs::path socket = dir.path / "tmux.sock";
  fs::path program = tmux_binary();

  util::Command command(std::vector<std::string> args) const {
    util::Command command(program.native());
    command.args({"-S", socket.native(), "-f", "/dev/null"}).args(args).env("TERM", "xterm-256color");
    return command;
  }
  // A server whose only session is `name` running `script`; with
  // `keep_alive`, a second idle session besides.
  Tmux(const std::string& name, const std::string& script, bool keep_alive = false) {
    run_captured(command({"new-session", "-d", "-s", name, "-x", std::to_string(kCols), "-y",
                          std::to_string(kRows), script, ";", "set-option", "-g", "status", "off"}));
    if (keep_alive) {
      run_captured(command({"new-session", "-d", "-s", "keep", "-x", std::to_string(kCols), "-y",
                            std::to_string(kRows), "sleep 100000"}));
    }
  }
  ~Tmux() {
    try {
      run_captured(command({"kill-server"}));
    } catch (const std::exception&) {
    }
  }
  pid_t server_pid() const { return std::stoi(run_captured(command({"display-message", "-p", "#{pid}"}))); }

  terminal::PtyCommand attach(const std::string& name) const {
    util::Command attach = command({"attach-session", "-t", name});
    return terminal::PtyCommand::program(program.native(), attach.arguments());
  }
};


// The session's program echoes each byte itself (its terminal raw, without
// the terminal's own echo); two keys alternate, so that the echo awaited
// is never an earlier one.
inline const std::string kEchoScript = "stty raw -echo; printf 'ready-for-you'; exec cat";

inline std::vector<double> round_trips(Screen& screen) {
  std::vector<double> samples;
  for (int i = 0; i < kWarmUpTrips + kRoundTrips; ++i) {
    double us = screen.round_trip_us(i % 2 == 0 ? "k" : "j");
    if (i >= kWarmUpTrips) samples.push_back(us);
  }
  return samples;
}

constexpr std::string_view kReadyMarker = "ready-for-you";

}  // namespace corvandel::bench
