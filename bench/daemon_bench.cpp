// The terminal daemon between a program and the screen: a program writes a
// large file to its terminal (`cat`), and the time runs from the keystroke
// that starts it until the attached client has shown the session's end.
// The client is the real attach bridge in a pseudo-terminal, as in a tab;
// tmux runs the same program with its client in a pseudo-terminal of the
// same size, in the same run. Peak memory is each server's VmHWM. Then the
// keystroke round trip of one session: an "input" request until its echo
// arrives as "output".
//
// Then a restart over 64 session records whose rings are full: the time
// from the daemon's exec until it answers a hello (what the client waits
// for, at most 5 s) and until its first list (every record restored),
// beside the same start over no records.
//
// Needs corvandel-desktop (built next to this benchmark, or named by
// CORVANDEL_DESKTOP_BINARY) and tmux.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/agents/discovery/discovery.h"
#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/client.h"
#include "core/terminal/daemon/store.h"
#include "core/terminal/terminal/pty_process.h"

namespace {

namespace fs = std::filesystem;
using namespace corvandel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
constexpr std::size_t kMegabyte = 1000 * 1000;
constexpr int kRoundTrips = 2000;

template <class T>
T check(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  return std::move(*result);
}

void check(Result<void> result) {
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

fs::path desktop_binary() {
  if (const char* named = std::getenv("CORVANDEL_DESKTOP_BINARY")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "corvandel-desktop";
}

fs::path tmux_binary() {
  auto found = util::which("tmux");
  if (!found) throw std::runtime_error("tmux is not installed");
  return *found;
}

// Printable lines of 80 bytes with their line feed, `megabytes` MB in all.
const fs::path& output_file(std::size_t megabytes) {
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

// VmHWM, the process's peak resident memory, in KiB.
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for the server");
}

// User plus system CPU seconds a process has used so far (a zombie's too).
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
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

std::string run_captured(util::Command command) {
  command.stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null).stdin_mode(util::Stdio::Null);
  auto child = check(util::spawn(command));
  std::string out = check(util::read_all(child.stdout_pipe().get()));
  int status = check(child.wait());
  if (util::exit_code(status) != 0) throw std::runtime_error("command failed: " + command.program());
  return out;
}

// A client in a pseudo-terminal of kCols x kRows, read as fast as it writes.
struct Screen {
  terminal::PtyProcess process;
  terminal::PtyReader reader;
  std::uint64_t shown = 0;
  std::uint64_t truncations = 0;  // the bridge's notices of output it lost
  std::string tail;               // the last bytes, where markers are looked for

  static constexpr std::string_view kTruncated = "bytes of earlier output were truncated";

  static Screen open(terminal::PtyCommand command, const fs::path& cwd) {
    command.set_env("TERM", "xterm-256color");
    auto [process, reader] = check(terminal::PtyProcess::spawn(std::move(command), cwd, kCols, kRows));
    return Screen{std::move(process), std::move(reader)};
  }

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
        ++truncations;
      }
      if (tail.size() > 8192) tail.erase(0, tail.size() - 1024);
    }
  }
  void type(std::string_view keys) { check(process.writer.write_all(keys)); }
};

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  double server_cpu = 0;  // seconds of the daemon or the tmux server
  double client_cpu = 0;  // seconds of the attach bridge or the tmux client
};

std::map<std::string, Measured>& results() {
  static std::map<std::string, Measured> values;
  return values;
}

void report(benchmark::State& state, const std::string& key, std::size_t megabytes, const Measured& last,
            const Screen& screen) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabytes * kMegabyte));
  state.counters["peak_rss_MiB"] = last.peak_mib;
  state.counters["client_MB"] = static_cast<double>(screen.shown) / kMegabyte;
  state.counters["truncations"] = static_cast<double>(screen.truncations);
  state.counters["server_cpu_s"] = last.server_cpu;
  state.counters["client_cpu_s"] = last.client_cpu;
  results()[key] = last;
}

std::string program_script(const fs::path& file) {
  return "printf 'ready\\n'; IFS= read -r go; exec cat '" + file.native() + "'";
}

// --- Corvandel's daemon ----------------------------------------------------

// A daemon of its own home, started as the desktop starts it.
struct Daemon {
  TempRoot home;
  daemon::DaemonPaths paths = daemon::DaemonPaths::in_dir(home.path / "daemon");
  pid_t pid = 0;

  Daemon() {
    ::setenv("CORVANDEL_HOME", home.path.c_str(), 1);
    check(daemon::client::ensure_running(paths, desktop_binary(), {"--corvandel-daemon"}));
    std::ifstream pid_file(paths.pid);
    pid_file >> pid;
  }
  ~Daemon() {
    auto client = daemon::Client::connect(paths);
    if (client) (void)client->expect_ok(daemon::protocol::Request::Shutdown{});
    for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  }

  std::string create(const std::string& script) {
    auto client = check(daemon::Client::connect(paths));
    daemon::SessionSpec session_spec;
    session_spec.cwd = home.path;
    session_spec.cols = kCols;
    session_spec.rows = kRows;
    session_spec.fresh = true;
    daemon::PreparedSessionLaunch launch;
    launch.argv = {"/bin/sh", "-c", script};
    return check(client.create_prepared(session_spec, launch)).id;
  }
};

void BM_DaemonThroughput(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const fs::path& file = output_file(megabytes);
  Measured last;
  std::optional<Screen> screen;
  for (auto _ : state) {
    Daemon daemon;  // a fresh one, so its peak belongs to this volume
    std::string id = daemon.create(program_script(file));
    screen.emplace(Screen::open(
        terminal::PtyCommand::program(desktop_binary().native(), {"--corvandel-attach", id}), daemon.home.path));
    if (!screen->read_until("ready")) throw std::runtime_error("the bridge showed nothing");
    pid_t bridge = static_cast<pid_t>(*screen->process.child->process_id());
    double server_before = cpu_seconds(daemon.pid), client_before = cpu_seconds(bridge);
    auto start = Clock::now();
    screen->type("\r");
    if (!screen->read_until("[corvandel] session exited (0)")) throw std::runtime_error("no exit notice");
    last.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(last.seconds);
    last.peak_mib = static_cast<double>(peak_rss_kib(daemon.pid)) / 1024.0;
    last.server_cpu = cpu_seconds(daemon.pid) - server_before;
    last.client_cpu = cpu_seconds(bridge) - client_before;
  }
  report(state, fmt::format("corvandel/{}", megabytes), megabytes, last, *screen);
}

// --- tmux --------------------------------------------------------------------

// A tmux server of its own socket. A second, idle session keeps the server
// alive after the measured one ends, so its peak can still be read.
struct Tmux {
  TempRoot dir;
  fs::path socket = dir.path / "tmux.sock";
  fs::path program = tmux_binary();

  util::Command command(std::vector<std::string> args) const {
    util::Command command(program.native());
    command.args({"-S", socket.native(), "-f", "/dev/null"}).args(args).env("TERM", "xterm-256color");
    return command;
  }
  Tmux() {
    run_captured(command({"new-session", "-d", "-s", "keep", "-x", std::to_string(kCols), "-y",
                          std::to_string(kRows), "sleep 100000"}));
  }
  ~Tmux() {
    try {
      run_captured(command({"kill-server"}));
    } catch (const std::exception&) {
    }
  }
  pid_t server_pid() const { return std::stoi(run_captured(command({"display-message", "-p", "#{pid}"}))); }
};

void BM_TmuxThroughput(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const fs::path& file = output_file(megabytes);
  Measured last;
  std::optional<Screen> screen;
  for (auto _ : state) {
    Tmux tmux;
    run_captured(tmux.command({"new-session", "-d", "-s", "bench", "-x", std::to_string(kCols), "-y",
                               std::to_string(kRows), program_script(file)}));
    util::Command attach = tmux.command({"attach-session", "-t", "bench"});
    auto pty_command = terminal::PtyCommand::program(tmux.program.native(), attach.arguments());
    screen.emplace(Screen::open(std::move(pty_command), tmux.dir.path));
    if (!screen->read_until("ready")) throw std::runtime_error("tmux showed nothing");
    pid_t server = tmux.server_pid();
    pid_t client = static_cast<pid_t>(*screen->process.child->process_id());
    double server_before = cpu_seconds(server), client_before = cpu_seconds(client);
    auto start = Clock::now();
    screen->type("\r");
    // The client leaves once its session has ended; its output ends then.
    screen->read_until("[exited]");
    last.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(last.seconds);
    last.peak_mib = static_cast<double>(peak_rss_kib(server)) / 1024.0;
    last.server_cpu = cpu_seconds(server) - server_before;
    last.client_cpu = cpu_seconds(client) - client_before;
  }
  report(state, fmt::format("tmux/{}", megabytes), megabytes, last, *screen);
}

// --- Keystroke round trip ------------------------------------------------------

// The session's program echoes each byte itself (its terminal raw), so the
// time covers the request, the session's terminal, the program and the
// stream back.
void BM_KeystrokeRoundTrip(benchmark::State& state) {
  Daemon daemon;
  std::string id = daemon.create("stty raw -echo; printf 'ready'; exec cat");
  auto client = check(daemon::Client::connect(daemon.paths));
  check(client.send(daemon::protocol::Request::Attach{id, 0}));
  std::string seen;
  auto next_output = [&]() -> std::string {
    for (;;) {
      auto reply = check(client.receive());
      if (!reply) throw std::runtime_error("the daemon closed the stream");
      if (auto* output = reply->get<daemon::protocol::Response::Output>()) {
        return check(daemon::protocol::decode_data(output->data));
      }
      if (reply->get<daemon::protocol::Response::Exited>() || reply->get<daemon::protocol::Response::Lagged>()) {
        throw std::runtime_error("the session's stream ended");
      }
    }
  };
  while (seen.find("ready") == std::string::npos) seen += next_output();

  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    check(client.send(daemon::protocol::Request::Input{id, daemon::protocol::encode_data("k")}));
    std::string echoed;
    while (echoed.find('k') == std::string::npos) echoed += next_output();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  auto percentile = [&](double p) { return samples[static_cast<std::size_t>(p * (samples.size() - 1))]; };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["max_us"] = samples.back();
}

// --- Restart over full records ---------------------------------------------------

// 64 records of sessions whose 4 MiB rings are full, as an earlier daemon
// left them: ended ones (stopped at its shutdown) or live ones (killed).
void write_full_records(const daemon::DaemonPaths& paths, bool live) {
  check(paths.prepare());
  auto store = check(daemon::RecordStore::open(paths));
  std::string ring(4 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < ring.size(); i += 81) ring[i] = '\n';
  std::string output = util::base64_encode(ring);
  for (std::size_t i = 0; i < daemon::RecordStore::kMaxRecords; ++i) {
    daemon::SessionRecord record;
    record.description.cwd = paths.dir;
    record.description.cols = kCols;
    record.description.rows = kRows;
    record.info.id = util::new_uuid_v4();
    record.info.cwd = paths.dir;
    record.info.created_at = 1700000000 + i;
    record.info.pid = live ? std::optional<std::uint32_t>(0x7ffffff0u) : std::nullopt;
    record.info.state = live ? daemon::SessionState{daemon::SessionState::Running{}}
                             : daemon::SessionState{daemon::SessionState::Stopped{}};
    record.info.first_seq = 1000000;
    record.info.next_seq = record.info.first_seq + ring.size();
    record.output = output;
    if (!live) record.ended_at = 1700000100;
    check(store.save(record));
  }
}

// Records: 0 none, 1 ended sessions, 2 live ones.
void BM_DaemonRestartOverFullRecords(benchmark::State& state) {
  const auto records = state.range(0);
  double to_hello = 0, to_list = 0;
  std::size_t restored = 0;
  for (auto _ : state) {
    TempRoot home;
    auto paths = daemon::DaemonPaths::in_dir(home.path / "daemon");
    if (records != 0) write_full_records(paths, /*live=*/records == 2);
    util::Command command(desktop_binary().native());
    command.arg("--corvandel-daemon")
        .env("CORVANDEL_HOME", home.path.native())
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    auto start = Clock::now();
    auto child = check(util::spawn(command));
    std::optional<daemon::Client> client;
    while (!client) {
      auto connected = daemon::Client::connect(paths);
      if (connected) client.emplace(std::move(*connected));
      else std::this_thread::sleep_for(1ms);
    }
    to_hello = std::chrono::duration<double>(Clock::now() - start).count();
    restored = check(client->list()).size();
    to_list = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(to_hello);
    check(client->expect_ok(daemon::protocol::Request::Shutdown{}));
    (void)child.wait();
  }
  state.counters["hello_s"] = to_hello;
  state.counters["list_s"] = to_list;
  state.counters["restored"] = static_cast<double>(restored);
}

// --- Summary -------------------------------------------------------------------

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const char* volume : {"10", "100"}) {
    auto ours = results().find(std::string("corvandel/") + volume);
    auto theirs = results().find(std::string("tmux/") + volume);
    if (ours == results().end() || theirs == results().end()) continue;
    double ratio = theirs->second.seconds / ours->second.seconds;
    state.counters[std::string("throughput_ratio_") + volume + "MB"] = ratio;
    std::fprintf(stderr,
                 "%s MB: corvandel %.1f MB/s, peak %.1f MiB; tmux %.1f MB/s, peak %.1f MiB; "
                 "throughput corvandel/tmux %.2f\n",
                 volume, std::stod(volume) / ours->second.seconds, ours->second.peak_mib,
                 std::stod(volume) / theirs->second.seconds, theirs->second.peak_mib, ratio);
  }
}

}  // namespace

BENCHMARK(BM_DaemonThroughput)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TmuxThroughput)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeRoundTrip)->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonRestartOverFullRecords)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("records")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);
