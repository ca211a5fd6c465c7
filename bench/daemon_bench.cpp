// The terminal daemon and its attach bridge beside tmux, in the same run.
// Every client runs in a pseudo-terminal of kCols x kRows, as in a tab,
// and its output is read as fast as it comes.
//
//  a. Idle memory: the daemon's RSS and PSS with one shell session (a
//     client attached), beside tmux's server with the same shell; the
//     attached clients' RSS and PSS (the bridge's, tmux's client's); the
//     shared objects each server maps (as ldd counts them, with the vDSO).
//  b. Loader work: the attach bridge's "total startup time in dynamic
//     loader" (LD_DEBUG=statistics), median of 41 starts, beside a tmux
//     client's (`tmux attach`).
//  c. First byte: from the client's exec until the session's marker shows
//     on its terminal (the first bytes of the replay; tmux draws the
//     screen), median of many starts.
//  d. Peak memory: the daemon's VmHWM after 100 MB went through one
//     session, beside its idle VmRSS before them.
//  e. A tab's bridge started as the window starts it: its environment
//     carries the login-PATH mark, HOME holds a bash profile that sleeps a
//     second and SHELL is bash; tmux attach in the same environment. The
//     bridge without the mark (a start from elsewhere) is shown too.
//  f. Keystroke round trip: a key written to the client's terminal until
//     the session's echo (a `cat` on a raw terminal) comes back through
//     the client; ours and tmux's measured the same way.
//  g. Throughput: a program writes a large file to its terminal (`cat`);
//     the time runs from the keystroke that starts it until the client
//     has shown the session's end. Both clients' terminals are drained by
//     a reader as fast as they write. Only bytes that reached our client
//     count: bytes lost to the lagging-client rule (the bridge's
//     truncation notices) are subtracted and reported. tmux's client gets
//     screen updates, not every byte, so tmux's figure is the rate at
//     which its server consumed the program's output, shown beside the
//     bytes its client received. The two sides run in turn, 7 times each
//     at 10 MB and 3 at 100 MB, so that both meet the same load; the
//     medians count, and the peak is the run's that grew most.
//
// Then the keystroke round trip of the protocol alone (an "input" request
// until its echo arrives as "output"), and a restart over 64 session
// records whose rings are full: the time from the daemon's exec until it
// answers a hello, until its first list and until its first attach (which
// waits for the restored outputs), beside a start over none.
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
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench_support.h"
#include "core/agents/discovery/discovery.h"
#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/client.h"
#include "core/terminal/daemon/store.h"
#include "core/terminal/terminal/pty_process.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using namespace std::chrono_literals;

constexpr int kClientStarts = 41;
constexpr std::uint64_t kRingCapacity = 4 * 1024 * 1024;  // the daemon's kDaemonRingCapacity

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

  terminal::PtyCommand bridge(const std::string& id) const {
    auto command = terminal::PtyCommand::program(desktop_binary().native(), {"--corvandel-attach", id});
    command.set_env("CORVANDEL_HOME", home.path.native());
    return command;
  }
};

// --- a. Idle memory ---------------------------------------------------------------

// Proportional set size: each shared page counted in part, by how many
// processes map it.
double pss_mib(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return static_cast<double>(std::stoull(line.substr(4))) / 1024.0;
  }
  throw std::runtime_error(fmt::format("no Pss for process {}", pid));
}

// The shared objects a process maps, the vDSO among them, as ldd lists them.
double shared_objects(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    auto path = line.find('/');
    if (path != std::string::npos && fs::path(line.substr(path)).filename().native().find(".so") != std::string::npos) {
      objects.insert(line.substr(path));
    } else if (line.ends_with("[vdso]")) {
      objects.insert("[vdso]");
    }
  }
  return static_cast<double>(objects.size());
}

// What an idle server and its attached client cost.
struct IdleCost {
  double server_rss = 0, server_pss = 0, client_rss = 0, client_pss = 0, objects = 0;
  static IdleCost of(pid_t server, pid_t client) {
    return {status_mib(server, "VmRSS"), pss_mib(server), status_mib(client, "VmRSS"), pss_mib(client),
            shared_objects(server)};
  }
};

// The same shell on both sides; its prompt is the marker.
constexpr std::string_view kPrompt = "idle$ ";
const std::string kShellScript = "PS1='idle$ ' exec bash --noprofile --norc -i";

// Long enough for the daemon's first record write after the shell's output.
constexpr auto kSettle = 1500ms;

void BM_IdleResident(benchmark::State& state) {
  IdleCost ours, theirs;
  for (auto _ : state) {
    {
      Daemon daemon;
      std::string id = daemon.create(kShellScript);
      Screen screen = Screen::open(daemon.bridge(id), daemon.home.path);
      if (!screen.read_until(kPrompt)) throw std::runtime_error("the bridge showed no prompt");
      std::this_thread::sleep_for(kSettle);
      ours = IdleCost::of(daemon.pid, screen.pid());
    }
    {
      Tmux tmux("idle", kShellScript);
      Screen screen = Screen::open(tmux.attach("idle"), tmux.dir.path);
      if (!screen.read_until(kPrompt)) throw std::runtime_error("tmux showed no prompt");
      std::this_thread::sleep_for(kSettle);
      theirs = IdleCost::of(tmux.server_pid(), screen.pid());
    }
  }
  for (const auto& [side, cost] : {std::pair{"corvandel", ours}, std::pair{"tmux", theirs}}) {
    record(state, fmt::format("a_idle_rss_MiB_{}", side), cost.server_rss);
    record(state, fmt::format("a_idle_pss_MiB_{}", side), cost.server_pss);
    record(state, fmt::format("a_client_rss_MiB_{}", side), cost.client_rss);
    record(state, fmt::format("a_client_pss_MiB_{}", side), cost.client_pss);
    record(state, fmt::format("a_shared_objects_{}", side), cost.objects);
  }
}

// --- b, c, e. Client starts -----------------------------------------------------------

const std::string kReadyScript = "printf 'ready-for-you\\r\\n'; exec sleep 100000";

// The first figure of LD_DEBUG=statistics in the files a client left.
std::optional<double> loader_cycles(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream file(entry.path());
    std::string line;
    constexpr std::string_view kTotal = "total startup time in dynamic loader: ";
    while (std::getline(file, line)) {
      auto at = line.find(kTotal);
      if (at != std::string::npos) return std::stod(line.substr(at + kTotal.size()));
    }
  }
  return std::nullopt;
}

struct ClientStart {
  double first_byte_ms = 0;
  std::optional<double> loader_cycles;
};

// Starts a client in a terminal, waits for the marker and ends the client.
// With `loader_folder`, the client writes its loader statistics there.
ClientStart start_client(terminal::PtyCommand command, const fs::path& cwd,
                         const std::optional<fs::path>& loader_folder = std::nullopt) {
  if (loader_folder) {
    fs::remove_all(*loader_folder);
    fs::create_directories(*loader_folder);
    command.set_env("LD_DEBUG", "statistics");
    command.set_env("LD_DEBUG_OUTPUT", (*loader_folder / "ld").native());
  }
  ClientStart start;
  auto began = Clock::now();
  {
    Screen screen = Screen::open(std::move(command), cwd);
    if (!screen.read_until(kReadyMarker)) throw std::runtime_error("a client showed nothing");
    start.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }
  if (loader_folder) start.loader_cycles = loader_cycles(*loader_folder);
  return start;
}

// Environment changes on top of the bench's own, for both clients.
using Environment = std::vector<std::pair<std::string, std::string>>;

terminal::PtyCommand with_env(terminal::PtyCommand command, const Environment& env) {
  for (const auto& [name, value] : env) command.set_env(name, value);
  return command;
}

// Starts both clients kClientStarts times, alternating, so that they share
// the machine's load; medians of each.
void compare_starts(benchmark::State& state, const std::string& prefix, const Environment& ours_env,
                    const Environment& tmux_env, bool loader) {
  Daemon daemon;
  std::string id = daemon.create(kReadyScript);
  Tmux tmux("ready", kReadyScript);
  TempRoot scratch;
  std::optional<fs::path> loader_folder;
  if (loader) loader_folder = scratch.path / "ld";
  std::vector<double> ours_ms, tmux_ms, ours_cycles, tmux_cycles;
  for (auto _ : state) {
    for (int i = 0; i < kClientStarts; ++i) {
      ClientStart ours = start_client(with_env(daemon.bridge(id), ours_env), daemon.home.path, loader_folder);
      ClientStart theirs = start_client(with_env(tmux.attach("ready"), tmux_env), tmux.dir.path, loader_folder);
      ours_ms.push_back(ours.first_byte_ms);
      tmux_ms.push_back(theirs.first_byte_ms);
      if (ours.loader_cycles) ours_cycles.push_back(*ours.loader_cycles);
      if (theirs.loader_cycles) tmux_cycles.push_back(*theirs.loader_cycles);
    }
  }
  if (loader) {
    record(state, prefix + "_loader_Mcycles_corvandel", median(ours_cycles) / 1e6);
    record(state, prefix + "_loader_Mcycles_tmux", median(tmux_cycles) / 1e6);
  } else {
    record(state, prefix + "_first_byte_ms_corvandel", median(ours_ms));
    record(state, prefix + "_first_byte_ms_tmux", median(tmux_ms));
  }
}

void BM_ClientLoader(benchmark::State& state) {
  compare_starts(state, "b", {{"CORVANDEL_LOGIN_PATH", "1"}}, {}, /*loader=*/true);
}

void BM_ClientFirstByte(benchmark::State& state) {
  // A start as the window makes it: the environment carries the mark.
  compare_starts(state, "c", {{"CORVANDEL_LOGIN_PATH", "1"}}, {}, /*loader=*/false);
}

// A private HOME whose bash login profile takes a second, SHELL=bash.
struct SlowLoginHome {
  TempRoot home;
  SlowLoginHome() { std::ofstream(home.path / ".bash_profile") << "sleep 1\n"; }
  Environment env() const { return {{"HOME", home.path.native()}, {"SHELL", "/bin/bash"}}; }
};

void BM_TabBridgeWithSlowLogin(benchmark::State& state) {
  SlowLoginHome login;
  Environment tab = login.env();
  tab.emplace_back("CORVANDEL_LOGIN_PATH", "1");
  compare_starts(state, "e", tab, login.env(), /*loader=*/false);
}

void BM_UnmarkedBridgeWithSlowLogin(benchmark::State& state) {
  SlowLoginHome login;
  Environment unmarked = login.env();
  Daemon daemon;
  std::string id = daemon.create(kReadyScript);
  std::vector<double> ms;
  for (auto _ : state) {
    auto command = with_env(daemon.bridge(id), unmarked);
    command.remove_env("CORVANDEL_LOGIN_PATH");
    ms.push_back(start_client(std::move(command), daemon.home.path).first_byte_ms);
  }
  record(state, "e_unmarked_first_byte_ms_corvandel", median(ms));
}

// --- f. Keystroke round trip through a client ----------------------------------------

void BM_ClientKeystroke(benchmark::State& state) {
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    Daemon daemon;
    std::string id = daemon.create(kEchoScript);
    Screen bridge = Screen::open(daemon.bridge(id), daemon.home.path);
    if (!bridge.read_until(kReadyMarker)) throw std::runtime_error("the bridge showed nothing");
    Tmux tmux("echo", kEchoScript);
    Screen client = Screen::open(tmux.attach("echo"), tmux.dir.path);
    if (!client.read_until(kReadyMarker)) throw std::runtime_error("tmux showed nothing");
    // Interleaved in blocks, so that both see the same load.
    for (int block = 0; block < 4; ++block) {
      for (double us : round_trips(bridge)) ours.push_back(us);
      for (double us : round_trips(client)) theirs.push_back(us);
    }
  }
  record(state, "f_keystroke_p50_us_corvandel", percentile(ours, 0.5));
  record(state, "f_keystroke_p50_us_tmux", percentile(theirs, 0.5));
  record(state, "f_keystroke_p99_us_corvandel", percentile(ours, 0.99));
  record(state, "f_keystroke_p99_us_tmux", percentile(theirs, 0.99));
}

// --- d, g. Throughput and peak memory -----------------------------------------------------

std::string program_script(const fs::path& file) {
  return "printf 'ready-for-you\\n'; IFS= read -r go; exec cat '" + file.native() + "'";
}

struct Streamed {
  double seconds = 0;
  double idle_mib = 0;  // the server's VmRSS before the stream
  double peak_mib = 0;  // its VmHWM after it
  double server_cpu = 0;
  double client_cpu = 0;
  double shown_mb = 0;    // bytes the client wrote to its terminal
  double dropped_mb = 0;  // bytes lost to the lagging-client rule
  double truncations_count = 0;
};

// Starts the stream with a keystroke and reads the client until `end`.
Streamed stream_through(Screen& screen, pid_t server, std::string_view end) {
  if (!screen.read_until(kReadyMarker)) throw std::runtime_error("the client showed nothing");
  std::this_thread::sleep_for(kSettle);
  Streamed streamed;
  streamed.idle_mib = status_mib(server, "VmRSS");
  double server_before = cpu_seconds(server), client_before = cpu_seconds(screen.pid());
  std::uint64_t shown_before = screen.shown;
  auto start = Clock::now();
  screen.type("\r");
  if (!screen.read_until(end)) throw std::runtime_error("no end of the session");
  streamed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  streamed.peak_mib = status_mib(server, "VmHWM");
  streamed.server_cpu = cpu_seconds(server) - server_before;
  streamed.client_cpu = cpu_seconds(screen.pid()) - client_before;
  streamed.shown_mb = static_cast<double>(screen.shown - shown_before) / kMegabyte;
  streamed.dropped_mb = static_cast<double>(screen.dropped) / kMegabyte;
  streamed.truncations_count = static_cast<double>(screen.truncations);
  return streamed;
}

// Rates of the same volume, each side's runs alternating with the other's
// so that both meet the same load; the medians count.
struct StreamRuns {
  std::vector<Streamed> runs;

  void add(const Streamed& run) { runs.push_back(run); }
  // Megabytes that reached the client per second, median of the runs.
  double median_rate(std::size_t megabytes, bool delivers_every_byte) const {
    std::vector<double> rates;
    for (const Streamed& run : runs) {
      double counted = delivers_every_byte ? static_cast<double>(megabytes) - run.dropped_mb : megabytes;
      rates.push_back(counted / run.seconds);
    }
    return median(rates);
  }
  double median_of(double Streamed::*field) const {
    std::vector<double> values;
    for (const Streamed& run : runs) values.push_back(run.*field);
    return median(values);
  }
  // The run whose server grew most over its idle size.
  const Streamed& highest_peak() const {
    return *std::max_element(runs.begin(), runs.end(), [](const Streamed& a, const Streamed& b) {
      return a.peak_mib - a.idle_mib < b.peak_mib - b.idle_mib;
    });
  }
};

void report_stream(benchmark::State& state, const std::string& prefix, std::size_t megabytes,
                   const StreamRuns& streamed, bool delivers_every_byte) {
  const Streamed& peak = streamed.highest_peak();
  double dropped = 0;
  for (const Streamed& run : streamed.runs) dropped = std::max(dropped, run.dropped_mb);
  record(state, prefix + "_MB_per_s", streamed.median_rate(megabytes, delivers_every_byte));
  record(state, prefix + "_dropped_MB", dropped);  // the most any run lost
  record(state, prefix + "_truncations", streamed.median_of(&Streamed::truncations_count));
  record(state, prefix + "_client_shown_MB", streamed.median_of(&Streamed::shown_mb));
  record(state, prefix + "_idle_rss_MiB", peak.idle_mib);
  record(state, prefix + "_peak_rss_MiB", peak.peak_mib);
  record(state, prefix + "_server_cpu_s", streamed.median_of(&Streamed::server_cpu));
  record(state, prefix + "_client_cpu_s", streamed.median_of(&Streamed::client_cpu));
}

Streamed stream_through_daemon(const fs::path& file) {
  Daemon daemon;  // a fresh one, so its peak belongs to this volume
  std::string id = daemon.create(program_script(file));
  Screen screen = Screen::open(daemon.bridge(id), daemon.home.path);
  return stream_through(screen, daemon.pid, "[corvandel] session exited (0)");
}

Streamed stream_through_tmux(const fs::path& file) {
  Tmux tmux("bench", program_script(file), /*keep_alive=*/true);
  Screen screen = Screen::open(tmux.attach("bench"), tmux.dir.path);
  pid_t server = tmux.server_pid();
  // The client leaves once its session has ended; its output ends then.
  return stream_through(screen, server, "[exited]");
}

// Arguments: megabytes, and how many runs each side gets.
void BM_Throughput(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const auto runs = static_cast<int>(state.range(1));
  const fs::path& file = output_file(megabytes);
  StreamRuns ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      ours.add(stream_through_daemon(file));
      theirs.add(stream_through_tmux(file));
    }
  }
  report_stream(state, fmt::format("g_{}MB_corvandel", megabytes), megabytes, ours, /*delivers_every_byte=*/true);
  report_stream(state, fmt::format("g_{}MB_tmux", megabytes), megabytes, theirs, /*delivers_every_byte=*/false);
}

// --- The protocol's keystroke round trip ---------------------------------------------------

// An "input" request until its echo arrives as "output": the daemon alone,
// without a bridge or a terminal around the client.
void BM_ProtocolKeystrokeRoundTrip(benchmark::State& state) {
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
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  figures()["f_protocol_p50_us"] = percentile(samples, 0.50);
  figures()["f_protocol_p99_us"] = percentile(samples, 0.99);
  state.counters["max_us"] = percentile(samples, 1.0);
}

// --- Restart over full records ---------------------------------------------------

// 64 records of sessions whose 4 MiB rings are full, as an earlier daemon
// left them: ended ones (stopped at its shutdown) or live ones (killed).
void write_full_records(const daemon::DaemonPaths& paths, bool live) {
  check(paths.prepare());
  auto store = check(daemon::RecordStore::open(paths));
  std::string ring(kRingCapacity, 'x');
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
  double to_hello = 0, to_list = 0, to_attach = 0;
  std::size_t restored = 0;
  for (auto _ : state) {
    TempRoot home;
    auto paths = daemon::DaemonPaths::in_dir(home.path / "daemon");
    if (records != 0) write_full_records(paths, /*live=*/records == 2);
    util::Command command(desktop_binary().native());
    // Started as the window starts it: with the login PATH already adopted,
    // so that the figure is the restore's and not the login shell's.
    command.arg("--corvandel-daemon")
        .env("CORVANDEL_HOME", home.path.native())
        .env("CORVANDEL_LOGIN_PATH", "1")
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
    std::vector<daemon::SessionInfo> listed = check(client->list());
    restored = listed.size();
    to_list = std::chrono::duration<double>(Clock::now() - start).count();
    // An attach waits for the outputs too: the restore is whole then.
    if (!listed.empty()) {
      auto attaching = check(daemon::Client::connect(paths));
      check(attaching.send(daemon::protocol::Request::Attach{listed.front().id, listed.front().next_seq}));
      (void)check(attaching.receive());
    }
    to_attach = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(to_hello);
    check(client->expect_ok(daemon::protocol::Request::Shutdown{}));
    (void)child.wait();
  }
  state.counters["hello_s"] = to_hello;
  state.counters["list_s"] = to_list;
  state.counters["attach_s"] = to_attach;
  state.counters["restored"] = static_cast<double>(restored);
  record(state, fmt::format("h_hello_to_list_ms_{}", records), (to_list - to_hello) * 1000);
}

// --- Summary -------------------------------------------------------------------

std::optional<double> figure_value(const std::string& name) {
  auto found = figures().find(name);
  if (found == figures().end()) return std::nullopt;
  return found->second;
}

// One line of the table: ours, tmux's, their ratio and the goal.
void print_row(const char* label, const std::string& ours_name, const std::string& tmux_name, const char* goal) {
  auto ours = figure_value(ours_name);
  auto theirs = figure_value(tmux_name);
  if (!ours) return;
  std::string ratio = ours && theirs && *theirs > 0 ? fmt::format("{:.2f}x", *ours / *theirs) : "";
  std::fprintf(stderr, "%-44s %12.2f %12s %8s  %s\n", label, *ours,
               theirs ? fmt::format("{:.2f}", *theirs).c_str() : "", ratio.c_str(), goal);
}

// Ours against tmux's figure, where less is better.
void result_against_tmux(const std::string& figure, const std::string& ours, const std::string& tmux,
                         std::string_view unit, double goal) {
  auto mine = figure_value(ours);
  auto theirs = figure_value(tmux);
  if (mine && theirs) result_at_most(figure + " (anchor: tmux)", *mine, *theirs, unit, goal);
}

void print_results() {
  if (auto objects = figure_value("a_shared_objects_corvandel")) {
    auto tmux = figure_value("a_shared_objects_tmux");
    result_bound("daemon: shared objects mapped by the server", *objects, "", 12, false,
                 tmux ? quantity(*tmux, "") : "-", tmux ? fmt::format("{:.2f}x", *objects / *tmux) : "-");
  }
  result_against_tmux("daemon: idle server RSS, one shell", "a_idle_rss_MiB_corvandel", "a_idle_rss_MiB_tmux", "MiB", 1.5);
  result_against_tmux("daemon: idle server PSS, one shell", "a_idle_pss_MiB_corvandel", "a_idle_pss_MiB_tmux", "MiB", 1.0);
  result_against_tmux("daemon: attached client RSS", "a_client_rss_MiB_corvandel", "a_client_rss_MiB_tmux", "MiB", 1.0);
  result_against_tmux("daemon: attached client PSS", "a_client_pss_MiB_corvandel", "a_client_pss_MiB_tmux", "MiB", 1.0);
  result_against_tmux("daemon: client loader, median of 41", "b_loader_Mcycles_corvandel", "b_loader_Mcycles_tmux",
                      "Mcycles", 1.0);
  result_against_tmux("daemon: exec to first replayed byte, median", "c_first_byte_ms_corvandel",
                      "c_first_byte_ms_tmux", "ms", 1.5);
  if (auto idle = figure_value("g_100MB_corvandel_idle_rss_MiB"), peak = figure_value("g_100MB_corvandel_peak_rss_MiB");
      idle && peak) {
    // The rings and the frames in flight, no more.
    result_bound("daemon: peak RSS over 100 MB", *peak, "MiB", *idle + 3.0 * static_cast<double>(kRingCapacity) / kMiB);
  }
  result_against_tmux("daemon: tab bridge, 1 s login profile, first byte", "e_first_byte_ms_corvandel",
                      "e_first_byte_ms_tmux", "ms", 2.0);
  result_against_tmux("daemon: bridge without the login mark, first byte", "e_unmarked_first_byte_ms_corvandel",
                      "e_first_byte_ms_tmux", "ms", 2.0);
  result_against_tmux("daemon: keystroke through a client, p50", "f_keystroke_p50_us_corvandel",
                      "f_keystroke_p50_us_tmux", "us", 1.0);
  result_against_tmux("daemon: keystroke through a client, p99", "f_keystroke_p99_us_corvandel",
                      "f_keystroke_p99_us_tmux", "us", 1.5);
  result_against_tmux("daemon: keystroke by the protocol alone, p50", "f_protocol_p50_us", "f_keystroke_p50_us_tmux",
                      "us", 1.0);
  result_against_tmux("daemon: keystroke by the protocol alone, p99", "f_protocol_p99_us", "f_keystroke_p99_us_tmux",
                      "us", 1.5);
  for (const char* volume : {"10", "100"}) {
    // tmux's figure is what its server consumed; ours, what reached the client.
    auto ours = figure_value(fmt::format("g_{}MB_corvandel_MB_per_s", volume));
    auto theirs = figure_value(fmt::format("g_{}MB_tmux_MB_per_s", volume));
    if (ours && theirs) {
      result_at_least(fmt::format("daemon: {} MB of output reaching the client (anchor: tmux)", volume), *ours, *theirs,
                      "MB/s", 1.0);
    }
  }
  // After a restart, the first list within 0.2 s of the hello, whatever
  // the 64 records hold; beside a start over none.
  auto none = figure_value("h_hello_to_list_ms_0");
  for (const auto& [records, what] : {std::pair{"1", "64 full ended records"}, std::pair{"2", "64 full live records"}}) {
    if (auto ms = figure_value(fmt::format("h_hello_to_list_ms_{}", records))) {
      result_bound(fmt::format("daemon restart over {}: hello to first list (anchor: no records)", what), *ms, "ms", 200,
                   false, none ? quantity(*none, "ms") : "-");
    }
  }
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::fprintf(stderr, "\nbinary: %s; load average (1 min) now %.2f\n", desktop_binary().c_str(), load_average());
  std::fprintf(stderr, "%-44s %12s %12s %8s  %s\n", "figure", "corvandel", "tmux", "ratio", "goal");
  print_row("a. shared objects mapped by the server", "a_shared_objects_corvandel", "a_shared_objects_tmux",
            "<= 12");
  print_row("a. idle server RSS, one shell (MiB)", "a_idle_rss_MiB_corvandel", "a_idle_rss_MiB_tmux", "<= 1.5x");
  print_row("a. idle server PSS, one shell (MiB)", "a_idle_pss_MiB_corvandel", "a_idle_pss_MiB_tmux", "<= 1.0x");
  print_row("a. attached client RSS (MiB)", "a_client_rss_MiB_corvandel", "a_client_rss_MiB_tmux", "<= 1.0x");
  print_row("a. attached client PSS (MiB)", "a_client_pss_MiB_corvandel", "a_client_pss_MiB_tmux", "reported");
  print_row("b. client loader, median of 41 (Mcycles)", "b_loader_Mcycles_corvandel", "b_loader_Mcycles_tmux",
            "<= 1.0x");
  print_row("c. exec to first replay byte, median of 41 (ms)", "c_first_byte_ms_corvandel", "c_first_byte_ms_tmux",
            "reported");
  if (auto idle = figure_value("g_100MB_corvandel_idle_rss_MiB")) {
    auto limit = *idle + 3.0 * static_cast<double>(kRingCapacity) / kMiB;
    print_row("d. peak RSS over 100 MB (MiB)", "g_100MB_corvandel_peak_rss_MiB", "g_100MB_tmux_peak_rss_MiB",
              fmt::format("<= idle {:.1f} + 12 = {:.1f}", *idle, limit).c_str());
  }
  print_row("e. tab bridge, 1 s login profile (ms)", "e_first_byte_ms_corvandel", "e_first_byte_ms_tmux", "<= 2x");
  print_row("e. the bridge without the mark (ms)", "e_unmarked_first_byte_ms_corvandel", "e_first_byte_ms_tmux",
            "reported");
  print_row("f. keystroke through a client, p50 (us)", "f_keystroke_p50_us_corvandel", "f_keystroke_p50_us_tmux",
            "<= 1.0x");
  print_row("f. keystroke through a client, p99 (us)", "f_keystroke_p99_us_corvandel", "f_keystroke_p99_us_tmux",
            "reported");
  for (const char* volume : {"10", "100"}) {
    std::string ours = fmt::format("g_{}MB_corvandel", volume), theirs = fmt::format("g_{}MB_tmux", volume);
    print_row(fmt::format("g. {} MB, MB/s reaching the client", volume).c_str(), ours + "_MB_per_s",
              theirs + "_MB_per_s", "tmux: consumed, not shown");
    print_row(fmt::format("g. {} MB, MB dropped (lagging rule)", volume).c_str(), ours + "_dropped_MB", "",
              "reported");
    print_row(fmt::format("g. {} MB, MB written to the terminal", volume).c_str(), ours + "_client_shown_MB",
              theirs + "_client_shown_MB", "tmux: screen updates");
  }
  print_results();
}

}  // namespace

BENCHMARK(BM_IdleResident)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientLoader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFirstByte)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabBridgeWithSlowLogin)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmarkedBridgeWithSlowLogin)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientKeystroke)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)->Args({10, 7})->Args({100, 3})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtocolKeystrokeRoundTrip)->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonRestartOverFullRecords)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("records")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);
