// The window's start and its switches between views, beside the least
// GTK 4 + WebKitGTK program that shows a static page
// (bench/anchors/window_anchor.cpp), in the same run. Both are started by
// WebKitWebDriver under a virtual display (xvfb-run) and timed the same
// way: from the request that opens the driver's session, which starts the
// program, to the page's painted mark ("corvandel:home-painted" for
// Corvandel, the anchor's own), on the wall clock the page's marks are
// read against. Seven starts of each, interleaved, each with a fresh home;
// the goal is at most 1.5 times the anchor's median.
//
// Then the first opens: in each of five fresh starts in advanced mode, once
// the page says it has made the views ready while idle after Home (its
// "corvandel:views-ready" mark, whose time after Home is printed), each
// sidebar view and the Settings overlay is opened once, the first time in
// that page. Then, in one window, each is opened 15 times in turn. Last, in
// a window whose PATH holds the tests' fake agents, Settings is left on its
// Agents page, which reads the agent list again as it opens (each probe
// starts an agent's program), and opened again 15 times between the Board
// and Home, as a user who went there would. A switch is timed in the page
// from the click to the second frame after the view is in place with
// content, so what its first paint waits for counts. The goal is a median
// of at most 100 ms for every view, first and later opens alike.
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/web_driver.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kStarts = 7;
constexpr int kFirstOpenStarts = 5;
constexpr int kSwitches = 15;
constexpr double kStartGoal = 1.5;
constexpr double kSwitchGoalMs = 100;
// A page that never paints is reported, not waited on forever.
constexpr auto kPaintLimit = 120s;

const std::vector<std::string> kViews = {"agents", "dot", "board", "approvals", "home", "settings"};
constexpr const char* kHomePainted = "corvandel:home-painted";
constexpr const char* kViewsReady = "corvandel:views-ready";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path anchor_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "window_anchor"; }

// The local engine of this build folder, which the window's views ask; a
// build tree keeps it beside the desktop's folder rather than in it.
fs::path engine_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sidecar" / "corvandel";
}

// A private home for one window: Corvandel's folders and a project.
struct WindowHome {
  TempRoot root;
  fs::path project;
  WindowHome() {
    for (const char* folder : {"home", "data", "state", "cache", "config", "runtime", "project"}) {
      fs::create_directories(root.path / folder);
    }
    fs::permissions(root.path / "runtime", fs::perms::owner_all);
    project = root.path / "project";
  }
  fs::path corvandel_home() const { return root.path / "home" / ".corvandel"; }
  // The window starts the background scheduler, which outlives it by design.
  ~WindowHome() { stop_scheduler(corvandel_home() / "tasks", desktop_binary()); }
};

// WebKitWebDriver under its own virtual display, in a process group of its
// own so that the display, the driver and the program end together.
class Driver {
 public:
  // `agents`: a folder of agents' programs, put first on the window's PATH.
  explicit Driver(const WindowHome& home, const std::optional<fs::path>& agents = std::nullopt) {
    util::Command command = private_command("xvfb-run", home.root.path, home.corvandel_home());
    if (agents) command.env("PATH", agents->native() + ":/usr/bin:/bin");
    command.env("XDG_RUNTIME_DIR", (home.root.path / "runtime").native())
        .env("CORVANDEL_CLI", engine_binary().native())
        .env("NO_AT_BRIDGE", "1")
        .args({"-a", "-s", "-screen 0 1430x820x24", "WebKitWebDriver", "--port=" + std::to_string(port_)})
        .current_dir(home.root.path)
        .process_group(0)
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    child_ = check(util::spawn(command));
    const auto limit = Clock::now() + kPaintLimit;
    while (!testing::driver_request(port_, "GET", "/status")) {
      if (Clock::now() > limit || check(child_.try_wait())) throw std::runtime_error("WebKitWebDriver did not start");
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Driver() {
    if (!session_.empty()) (void)testing::driver_request(port_, "DELETE", session_);
    ::kill(-child_.id(), SIGTERM);
    (void)child_.wait();
  }

  // Opens the session, which starts `binary`; answers the wall-clock time
  // just before.
  double open(const fs::path& binary, const std::vector<std::string>& args) {
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.native()}, {"args", args}}}}}}}};
    const double asked = epoch_ms();
    auto reply = testing::driver_request(port_, "POST", "/session", capabilities);
    if (!reply || reply->status != 200) {
      throw std::runtime_error("the driver opened no session: " + (reply ? reply->body.dump() : "no reply"));
    }
    session_ = "/session/" + reply->body["value"]["sessionId"].get<std::string>();
    return asked;
  }

  json run(const std::string& kind, const std::string& script, json args = json::array()) {
    auto reply = testing::driver_request(port_, "POST", session_ + "/execute/" + kind,
                                         json{{"script", script}, {"args", std::move(args)}});
    if (!reply || reply->status != 200) {
      throw std::runtime_error("the script failed: " + (reply ? reply->body.dump() : "no reply"));
    }
    return reply->body["value"];
  }

  // The wall-clock time of the page's mark, once it is there, in a page
  // that began after `newer_than` (a page's time origin): while a page loads
  // again, the one it replaces still answers for a moment, or not at all.
  double mark_time(const std::string& mark, double newer_than = 0) {
    const std::string script = fmt::format(
        "if (performance.timeOrigin <= {}) return null;"
        "const e = performance.getEntriesByName('{}')[0]; return e ? performance.timeOrigin + e.startTime : null;",
        newer_than, mark);
    const auto limit = Clock::now() + kPaintLimit;
    for (;;) {
      auto reply = testing::driver_request(port_, "POST", session_ + "/execute/sync",
                                           json{{"script", script}, {"args", json::array()}});
      if (reply && reply->status == 200 && reply->body["value"].is_number()) return reply->body["value"].get<double>();
      if (Clock::now() > limit) throw std::runtime_error("the page never marked " + mark);
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  int port_ = testing::free_port();
  util::Child child_;
  std::string session_;
};

double start_to_paint(const fs::path& binary, const std::vector<std::string>& args, const std::string& mark) {
  WindowHome home;
  Driver driver(home);
  std::vector<std::string> all = args;
  if (binary == desktop_binary()) all.insert(all.begin(), {"--project", home.project.native()});
  const double asked = driver.open(binary, all);
  const double painted = driver.mark_time(mark) - asked;
  // Where the time went: the program's own start before its page began to
  // load, the page's load, then its first paint.
  const json page = driver.run("sync",
                               "const n = performance.getEntriesByType('navigation')[0];"
                               "return { origin: performance.timeOrigin, loaded: n ? n.domContentLoadedEventEnd : 0 };");
  fmt::print("  {}: page began {:.0f} ms after the request, its document was loaded {:.0f} ms later, painted at {:.0f} ms\n",
             binary.filename().native(), page["origin"].get<double>() - asked, page["loaded"].get<double>(), painted);
  return painted;
}

// One switch, timed in the page: a click on the view's sidebar entry (or
// Settings), then the second frame after the pane or overlay holds it.
constexpr const char* kSwitchScript = R"JS(
const done = arguments[arguments.length - 1];
const id = %ID%;
const pane = document.querySelector('.pane');
const overlay = document.querySelector('.overlay');
const before = pane.firstElementChild;
const target = id === 'settings'
  ? [...document.querySelectorAll('.sidebar-foot button')].find((b) => b.textContent.includes('Settings'))
  : document.querySelector(`[data-view="${id}"]`);
if (!target) { done({ error: `no entry for ${id}` }); return; }
const shown = () => id === 'settings'
  ? !overlay.hidden && overlay.firstElementChild && overlay.firstElementChild.childElementCount > 0
  : pane.firstElementChild && pane.firstElementChild !== before && pane.firstElementChild.childElementCount > 0;
const start = performance.now();
target.click();
const wait = () => {
  if (!shown()) { requestAnimationFrame(wait); return; }
  requestAnimationFrame(() => requestAnimationFrame(() => done({ ms: performance.now() - start })));
};
wait();
)JS";

// Closes the Settings overlay, so that the next switch starts from a view.
constexpr const char* kLeaveScript = R"JS(
const overlay = document.querySelector('.overlay');
if (!overlay.hidden) overlay.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
return overlay.hidden;
)JS";

// A window started afresh in advanced mode with the Board and Agents on:
// the preferences are set in the first page, then the page loads again.
// Answers when that page painted Home.
double start_advanced(Driver& driver, const WindowHome& home) {
  driver.open(desktop_binary(), {"--project", home.project.native(), "--automation"});
  driver.mark_time(kHomePainted);
  const double first_page = driver.run("sync", "return performance.timeOrigin;").get<double>();
  driver.run("sync",
             "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true, launch: 'home',"
             " views: { board: true, agents: true } })); setTimeout(() => location.reload()); return true;");
  return driver.mark_time(kHomePainted, first_page);
}

// Opens Settings on `category`, then closes it: its next opening shows that
// page again.
constexpr const char* kLeaveSettingsOnScript = R"JS(
const done = arguments[arguments.length - 1];
const category = arguments[0];
[...document.querySelectorAll('.sidebar-foot button')].find((b) => b.textContent.includes('Settings')).click();
const choose = () => {
  const entry = document.querySelector(`.settings-nav [data-category="${category}"]`);
  if (!entry) { requestAnimationFrame(choose); return; }
  entry.click();
  const overlay = document.querySelector('.overlay');
  overlay.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  done(overlay.hidden);
};
choose();
)JS";

// One timed switch to the view, then back out of the Settings overlay.
double switch_to(Driver& driver, const std::string& id) {
  std::string script = kSwitchScript;
  script.replace(script.find("%ID%"), 4, json(id).dump());
  json answer = driver.run("async", script);
  if (!answer.contains("ms")) throw std::runtime_error("switch to " + id + ": " + answer.dump());
  driver.run("sync", kLeaveScript);
  return answer["ms"].get<double>();
}

struct FirstOpens {
  std::map<std::string, std::vector<double>> times;
  // From Home painted to the views made ready, per start.
  std::vector<double> ready;
};

// Each view's first open in a page, over fresh starts; Home, shown at
// start, has none.
FirstOpens first_opens() {
  FirstOpens opens;
  for (int run = 0; run < kFirstOpenStarts; ++run) {
    WindowHome home;
    Driver driver(home);
    const double painted = start_advanced(driver, home);
    opens.ready.push_back(driver.mark_time(kViewsReady) - painted);
    std::string line = fmt::format("first opens {}: views ready {:.0f} ms after Home painted;", run + 1, opens.ready.back());
    for (const std::string& id : kViews) {
      if (id == "home") continue;
      opens.times[id].push_back(switch_to(driver, id));
      line += fmt::format(" {} {:.0f} ms", id, opens.times[id].back());
    }
    fmt::print("{}\n", line);
  }
  return opens;
}

std::map<std::string, std::vector<double>> view_switches() {
  WindowHome home;
  Driver driver(home);
  start_advanced(driver, home);
  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < kSwitches; ++round) {
    for (const std::string& id : kViews) times[id].push_back(switch_to(driver, id));
  }
  return times;
}

// Settings' later opens on its Agents page, between the Board and Home, in
// a window with the fake agents installed.
std::map<std::string, std::vector<double>> agents_page_switches() {
  WindowHome home;
  Driver driver(home, fs::path(CORVANDEL_CHAT_FAKES));
  start_advanced(driver, home);
  if (driver.run("async", kLeaveSettingsOnScript, json::array({"agents"})) != true) {
    throw std::runtime_error("Settings did not close on its Agents page");
  }
  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < kSwitches; ++round) {
    for (const std::string id : {"board", "settings", "home"}) times[id].push_back(switch_to(driver, id));
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_WindowStart(benchmark::State& state) {
  std::vector<double> ours;
  std::vector<double> anchor;
  for (auto _ : state) {
    for (int run = 0; run < kStarts; ++run) {
      anchor.push_back(start_to_paint(anchor_binary(), {"--automation"}, "anchor:painted"));
      ours.push_back(start_to_paint(desktop_binary(), {"--automation"}, kHomePainted));
      fmt::print("start {}: anchor {:.0f} ms, ours {:.0f} ms\n", run + 1, anchor.back(), ours.back());
    }
  }
  summaries().push_back([ours, anchor] {
    result_at_most(fmt::format("window start to Home painted, median of {} (anchor: GTK 4 + WebKitGTK static page)",
                               kStarts),
                   median(ours), median(anchor), "ms", kStartGoal);
  });
}

void BM_ViewFirstOpen(benchmark::State& state) {
  FirstOpens opens;
  for (auto _ : state) opens = first_opens();
  summaries().push_back([opens] {
    for (const auto& [id, values] : opens.times) {
      result_bound(fmt::format("window first open of {}, p50 of {} starts", id, values.size()), median(values), "ms",
                   kSwitchGoalMs);
    }
  });
}

void BM_ViewSwitch(benchmark::State& state) {
  std::map<std::string, std::vector<double>> times;
  for (auto _ : state) times = view_switches();
  summaries().push_back([times] {
    for (const auto& [id, values] : times) {
      result_bound(fmt::format("window view switch to {}, p50 of {}", id, values.size()), median(values), "ms",
                   kSwitchGoalMs);
    }
  });
}

void BM_SettingsAgentsPage(benchmark::State& state) {
  std::map<std::string, std::vector<double>> times;
  for (auto _ : state) times = agents_page_switches();
  summaries().push_back([times] {
    result_bound(fmt::format("window later open of settings on its Agents page, p50 of {}", times.at("settings").size()),
                 median(times.at("settings")), "ms", kSwitchGoalMs);
    result_bound(fmt::format("window view switch to home after settings' Agents page, p50 of {}", times.at("home").size()),
                 median(times.at("home")), "ms", kSwitchGoalMs);
  });
}

}  // namespace

BENCHMARK(BM_WindowStart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFirstOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsAgentsPage)->Iterations(1)->Unit(benchmark::kMillisecond);
