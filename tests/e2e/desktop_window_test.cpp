// The real window, end to end: corvandel-desktop started by WebKitWebDriver
// under a virtual display (xvfb-run), with a private home and XDG folders.
// The page calls a command and gets its answer; the app log starts with its
// start line; the project is among the recent projects; a screenshot of the
// window lands in the build folder. A page whose web process is killed
// loads again in a new one; without a GPU the page paints on the CPU. In
// advanced mode the terminal opens by its chord and runs a shell command;
// the time to show `seq 1 300000` is printed; the next window's terminal
// opens on that tab, shows its output again and closes it by its chord. With the pairing view on, a fake phone
// pairs through the test build's fake relay, and the web view's data
// folders are the user's alone. An agent's tool waiting on the control
// socket shows in the Approvals view, and a click on Allow answers it and
// appends one receipt. A chat an agent starts through the control socket
// runs a fake OpenCode in a chat pane, streams into it, stops by its chord
// and splits into two panes. A fake Codex's questions show in the pane with
// answer boxes; the answers given there reach it and its turn finishes.
// A file is edited, found and committed; its diff shows added and removed
// lines in their colours. In the dark theme a previewed page, and the page
// for a file the project lacks, are drawn light on a canvas of their own.
// A phone paired through the fake relay creates and runs a dot task on the
// engine the window started, follows its events (the Board view shows the
// task too), is woken for an agent's approval and denies it. A
// command automation reviewed and saved in the Automations view is run by
// hand through the background scheduler the window started, and its output
// shows in the run's details. "Pair a phone" opens the Remote settings,
// where a start against a fake phone service shows the pair link, and
// Cancel stops the service. A 900 x 600 window keeps a chat whole beside
// the terminal, and two panes whole with the terminal as a tab; narrow
// panes fold their settings and the Files toolbar into one row each, their
// code blocks scroll only the way they overflow, and the terminal's add
// and close buttons stay in sight beside three tabs; a handoff's
// controls stay in sight at 1440 x 900 and 900 x 600, and its new chat
// opens on the document folded. Across restarts: the settings categories open,
// a preference stays, Model routing refuses a bad model with the
// configuration's message before it saves a good one, a chat deleted from
// the sidebar stays gone, and an agent's handoff through the control socket
// opens the target's chat in the window.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "tests/support/command_harness.h"
#include "tests/support/control_client.h"
#include "tests/support/git_fixture.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"
#include "tests/support/web_driver.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using HttpReply = corvandel::testing::DriverReply;

std::optional<HttpReply> http(int port, const std::string& method, const std::string& path,
                              const std::optional<json>& body = std::nullopt) {
  return corvandel::testing::driver_request(port, method, path, body);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Gone, or a zombie its parent has not reaped yet.
bool has_ended(pid_t pid) {
  const std::string text = corvandel::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Seconds since the process started, from the kernel's start time.
double seconds_since_start(pid_t pid) {
  const std::string text = corvandel::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream uptime("/proc/uptime");
  double now = 0;
  uptime >> now;
  return now - started;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The folders of one window's private home.
struct WindowHome {
  corvandel::testing::TempDir temp;
  fs::path project;

  WindowHome() {
    for (const char* folder : {"home", "data", "state", "cache", "config", "runtime", "project"}) {
      fs::create_directories(temp / folder);
    }
    fs::permissions(temp / "runtime", fs::perms::owner_all);
    project = util::canonical_path(temp / "project");
  }
  // A terminal the window opened leaves its daemon running, and every
  // window starts the background scheduler.
  ~WindowHome() {
    corvandel::testing::stop_scheduler(corvandel_home() / "tasks", CORVANDEL_DESKTOP_BINARY);
    std::ifstream pid_file(corvandel_home() / "daemon" / "daemon.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0 && ::kill(pid, SIGTERM) == 0) corvandel::testing::wait_until_dead(pid);
  }
  fs::path corvandel_home() const { return temp / "home" / ".corvandel"; }
};

std::string wait_for(const std::string& condition);

// corvandel-desktop under WebKitWebDriver, with a session open on its
// window.

class Window {
 public:
  explicit Window(const WindowHome& home, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // The driver starts the program with its own environment.
    util::Command driver("WebKitWebDriver");
    // A port of its own: an engine on the default port (the user's, or
    // another test's) would serve another home.
    driver.env("CORVANDEL_API_PORT", std::to_string(corvandel::testing::free_port()));
    for (const auto& [name, value] : env) driver.env(name, value);
    driver.arg("--port=" + std::to_string(port_));
    // Fake agents record what they were asked in their working folder.
    driver.current_dir(home.temp.path());
    driver.env("HOME", (home.temp / "home").string())
        .env("CORVANDEL_HOME", home.corvandel_home().string())
        .env("XDG_DATA_HOME", (home.temp / "data").string())
        .env("XDG_STATE_HOME", (home.temp / "state").string())
        .env("XDG_CACHE_HOME", (home.temp / "cache").string())
        .env("XDG_CONFIG_HOME", (home.temp / "config").string())
        .env("XDG_RUNTIME_DIR", (home.temp / "runtime").string())
        .env("SHELL", "/bin/sh")
        .env("NO_AT_BRIDGE", "1")
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null);
    auto started_driver = util::spawn(driver);
    EXPECT_TRUE(started_driver) << started_driver.error().full_message();
    if (!started_driver) return;
    driver_ = std::move(*started_driver);
    // However long a loaded machine takes; a driver that ended answers never.
    corvandel::testing::wait_until([&] { return http(port_, "GET", "/status").has_value() || has_ended(driver_.id()); });
    if (has_ended(driver_.id())) {
      ADD_FAILURE() << "WebKitWebDriver ended before it answered";
      return;
    }

    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", CORVANDEL_DESKTOP_BINARY},
                               {"args", {"--project", home.project.string(), "--automation"}}}}}}}}};
    auto session = http(port_, "POST", "/session", capabilities);
    EXPECT_TRUE(session && session->status == 200) << (session ? session->body.dump() : "no reply");
    if (!session || session->status != 200) return;
    session_ = "/session/" + session->body["value"]["sessionId"].get<std::string>();
    std::vector<pid_t> apps = children_of(driver_.id());
    EXPECT_EQ(apps.size(), 1u);
    if (apps.size() == 1) app_ = apps.front();
  }

  ~Window() {
    if (!session_.empty()) http(port_, "DELETE", session_);
    if (driver_.id() > 0) {
      ::kill(driver_.id(), SIGTERM);
      (void)driver_.wait();
    }
  }

  bool open() const { return app_ > 0; }
  pid_t app() const { return app_; }

  std::optional<HttpReply> command(const std::string& method, const std::string& path,
                                   const std::optional<json>& body = std::nullopt) {
    return http(port_, method, session_ + path, body);
  }

  // The value of a script; an async one answers through its last argument.
  json run(const std::string& kind, const std::string& script, json args = json::array()) {
    auto reply = command("POST", "/execute/" + kind, json{{"script", script}, {"args", std::move(args)}});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body.dump() : "no reply");
    return reply ? reply->body["value"] : json();
  }

  // Clicks the first element matching `selector` once the page shows one:
  // after a load or a click the page draws what follows a moment later.
  void click(const std::string& selector) {
    ASSERT_EQ(run("async", wait_for("document.querySelector(args[0]) !== null"), json::array({selector})), true)
        << selector;
    run("sync", "document.querySelector(arguments[0]).click();", json::array({selector}));
  }

  void screenshot(const std::string& name) {
    auto reply = command("GET", "/screenshot");
    ASSERT_TRUE(reply && reply->body["value"].is_string());
    auto png = util::base64_decode(reply->body["value"].get<std::string>());
    ASSERT_TRUE(png);
    std::ofstream(fs::path(CORVANDEL_E2E_OUTPUT_DIR) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }

  // Quit through the page, after the script has answered.
  void quit() {
    // The answer is not checked: on a busy machine the window may be gone
    // before the driver hears it. The window's end is what counts.
    (void)command("POST", "/execute/sync",
                  json{{"script", "setTimeout(() => window.__corvandel.invoke('quit_app'), 50); return true;"},
                       {"args", json::array()}});
    corvandel::testing::wait_until([&] { return has_ended(app_); });
  }

 private:
  int port_ = corvandel::testing::free_port();
  util::Child driver_;
  std::string session_;
  pid_t app_ = 0;
};

TEST(DesktopWindow, PageAnswersLogStartsRecentHoldsProjectScreenshotTaken) {
  WindowHome home;
  Window window(home);
  ASSERT_TRUE(window.open());

  auto url = window.command("GET", "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->body["value"], "corvandel-app://localhost/index.html");

  json answer = window.run("async",
                           "const done = arguments[arguments.length - 1];"
                           "window.__corvandel.invoke('preview_token').then("
                           "  (token) => done({ token, loaded: performance.timing.domContentLoadedEventEnd }),"
                           "  (error) => done({ error: String(error) }));");
  double answered_after = seconds_since_start(window.app());
  double now_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  ASSERT_TRUE(answer.contains("token")) << answer.dump();
  EXPECT_EQ(answer["token"].get<std::string>().size(), 32u);
  // The page's own first calls go out while it loads, before the driver's.
  double loaded_after = answered_after - (now_ms - answer["loaded"].get<double>()) / 1000;
  std::cout << "after process start: page loaded " << loaded_after << " s, driver's command answered "
            << answered_after << " s\n";

  window.screenshot("desktop-window.png");
  window.quit();

  fs::path log = home.temp / "state" / "dev.corvandel.terminal" / "logs" / "corvandel.log";
  std::string start_line = first_line(log);
  std::size_t blank = start_line.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(start_line.substr(blank + 1), "corvandel 0.10.2 started, log at " + log.string());

  json recent = json::parse(corvandel::testing::read_file(home.temp / "data" / "dev.corvandel.terminal" /
                                                           "recent-projects.json"));
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["path"], home.project.string());
}

// The window's web processes, which the sandbox starts under bwrap.
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> found;
  std::vector<pid_t> queue = children_of(app);
  while (!queue.empty()) {
    pid_t pid = queue.back();
    queue.pop_back();
    if (has_ended(pid)) continue;
    if (first_line("/proc/" + std::to_string(pid) + "/comm") == "WebKitWebProces") found.push_back(pid);
    for (pid_t child : children_of(pid)) queue.push_back(child);
  }
  return found;
}

// A page whose web process ends unasked (a crash in the GL driver, the
// kernel's out-of-memory killer) loads again in a new one. The driver's
// session ends with the old page, so the window is ended by signal.
TEST(DesktopWindow, PageLoadsAgainWhenItsWebProcessIsKilled) {
  WindowHome home;
  Window window(home);
  ASSERT_TRUE(window.open());
  EXPECT_EQ(window.run("async",
                       "const done = arguments[arguments.length - 1];"
                       "window.__corvandel.invoke('preview_token').then(() => done(true), (e) => done(String(e)));"),
            true);
  const std::vector<pid_t> first = web_processes(window.app());
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  corvandel::testing::wait_until([&] {
    const std::vector<pid_t> now = web_processes(window.app());
    return has_ended(window.app()) || (now.size() == 1 && now.front() != first.front());
  });
  ASSERT_FALSE(has_ended(window.app()));

  ASSERT_EQ(::kill(window.app(), SIGTERM), 0);
  corvandel::testing::wait_until([&] { return has_ended(window.app()); });
}

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    names.push_back(first_line(task.path() / "comm"));
  }
  return names;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& node : fs::directory_iterator("/dev/dri", ec)) {
    if (node.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Without a GPU, WebKit's GPU painting threads would paint through Mesa's
// software GL, which now and then crashes them; the page paints on the CPU.
TEST(DesktopWindow, WithoutAGpuThePagePaintsOnTheCpu) {
  if (has_render_node()) GTEST_SKIP() << "this machine has a GPU's render node";
  WindowHome home;
  Window window(home);
  ASSERT_TRUE(window.open());
  EXPECT_EQ(window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
            true);
  const std::vector<pid_t> pages = web_processes(window.app());
  ASSERT_EQ(pages.size(), 1u);
  const std::vector<std::string> threads = thread_names(pages.front());
  EXPECT_GT(std::count(threads.begin(), threads.end(), "SkiaCPUWorker"), 0);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "SkiaGPUWorker"), 0);
  window.quit();
}

// This WebKitWebDriver answers "unsupported operation" to key actions and
// to sending keys to an element, so keys reach the page as DOM events: a
// chord as a keydown on the window, where the page's chord handler takes
// it, and typed text as an input event on xterm's text area, as a key or
// an input method delivers it.
constexpr const char* kChord = R"(
  const [key] = arguments;
  window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true }));
)";
constexpr const char* kType = R"(
  const [text] = arguments;
  const area = document.querySelector('.xterm-helper-textarea');
  area.dispatchEvent(new InputEvent('input', { data: text, inputType: 'insertText', bubbles: true }));
)";

// `inSight(element)`: the element lies wholly in the window and is what
// shows at its centre, not covered by another part nor cut off by a box
// around it.
constexpr const char* kInSight = R"(
  const inSight = (element) => {
    if (!element) return false;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) return false;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && (hit === element || element.contains(hit));
  };
)";

// Two frames drawn.
constexpr const char* kDrawn =
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));";

// A script that answers once `condition` holds in the page, however long
// that takes; `args` holds the script's arguments.
std::string wait_for(const std::string& condition) {
  return R"(
  const args = [...arguments];
  const done = args.pop();
  const holds = () => )" + condition + R"(;
  if (holds()) return done(true);
  const observer = new MutationObserver(() => {
    if (holds()) {
      observer.disconnect();
      done(true);
    }
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
)";
}

// A row of the terminal's DOM renderer holds the text (with `whole`, is
// nothing but it).
const std::string kRowShows = wait_for(R"(
  [...document.querySelectorAll('.xterm-rows > div')].some((row) => {
    const shown = row.textContent.trim();
    return args[1] ? shown === args[0] : shown.includes(args[0]);
  }))");
// The shell has drawn its prompt: a row is no longer blank.
const std::string kPromptShown =
    wait_for("[...document.querySelectorAll('.xterm-rows > div')].some((row) => row.textContent.trim() !== '')");
const std::string kNoTab = wait_for("document.querySelector('.terminal-tab') === null");

// The terminal is offered in advanced mode; WebGL off leaves the rows to
// the DOM renderer, where they can be read; scripts that wait for output
// may wait as long as it takes. Each window needs it anew: an automation
// session keeps no page storage.
bool terminal_readable(Window& window) {
  window.run("sync",
             "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true }));"
             "localStorage.setItem('corvandel.simple.terminal', JSON.stringify({ webgl: false }));");
  return window.command("POST", "/refresh", json::object()) &&
         window.command("POST", "/timeouts", json{{"script", nullptr}});
}

TEST(DesktopWindow, TerminalOpensByChordRunsAShellComesBackWithTheWindowAndClosesByChord) {
  WindowHome home;
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(terminal_readable(window));

    window.run("sync", kChord, {"j"});
    EXPECT_EQ(window.run("async", kPromptShown), true);
    window.run("sync", kType, {"echo corvandel-$((6*7))\r"});
    EXPECT_EQ(window.run("async", kRowShows, {"corvandel-42", false}), true);

    window.run("sync", kType, {"seq 1 300000"});
    auto start = Clock::now();
    window.run("sync", kType, {"\r"});
    EXPECT_EQ(window.run("async", kRowShows, {"300000", true}), true);
    std::cout << "seq 1 300000 shown in the window after "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
    window.screenshot("terminal-window.png");
    // The window closes with its tab open; the shell goes on.
    window.quit();
  }
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(terminal_readable(window));
    // The terminal opens on the tab the last window left, with its output,
    // and no fresh shell beside it.
    window.run("sync", kChord, {"j"});
    EXPECT_EQ(window.run("async", kRowShows, {"300000", true}), true);
    window.run("sync", kType, {"echo again-$((2+3))\r"});
    EXPECT_EQ(window.run("async", kRowShows, {"again-5", false}), true);
    EXPECT_EQ(window.run("sync", "return document.querySelectorAll('.terminal-tab').length;"), 1);

    window.run("sync", kChord, {"w"});
    EXPECT_EQ(window.run("async", kNoTab), true);
    window.quit();
  }
}

// The fake relay and phone of the front end's tests, in one node process
// that speaks JSON lines (ui/src/link/testing/e2e_peers.ts).
class RelayPeers {
 public:
  explicit RelayPeers(int port) {
    fs::path ui = CORVANDEL_UI_DIR;
    util::Command command((ui / "node_modules" / ".bin" / "vite-node").string());
    command.arg((ui / "src" / "link" / "testing" / "e2e_peers.ts").string())
        .current_dir(ui)
        .env("RELAY_PORT", std::to_string(port))
        .stdin_mode(util::Stdio::Piped)
        .stdout_mode(util::Stdio::Piped);
    auto started = util::spawn(command);
    EXPECT_TRUE(started) << started.error().full_message();
    if (started) child_ = std::move(*started);
  }

  ~RelayPeers() {
    child_.stdin_pipe().reset();  // its input ends, and so does it
    if (child_.id() > 0) (void)child_.wait();
  }

  void send(const json& line) {
    std::string text = line.dump() + "\n";
    EXPECT_EQ(::write(child_.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next JSON object it prints, skipping other lines; null at its end.
  json next() {
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        json line = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (line.is_object()) return line;
        continue;
      }
      char chunk[4096];
      ssize_t got = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (got <= 0) return json();
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  util::Child child_;
  std::string buffer_;
};

using corvandel::testing::mode_of;

TEST(DesktopWindow, PhonePairsThroughTheRelayAndTheWebViewDataIsTheUsersAlone) {
  const std::string origin = CORVANDEL_TEST_RELAY_ORIGIN;
  const std::string loopback = "ws://127.0.0.1:";
  if (!origin.starts_with(loopback)) GTEST_SKIP() << "this build's relay is not on loopback: " << origin;
  RelayPeers peers(std::stoi(origin.substr(loopback.size())));
  json listening = peers.next();
  ASSERT_TRUE(listening.contains("listening")) << listening.dump();

  WindowHome home;
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    window.run("sync",
               "localStorage.setItem('corvandel.simple.settings',"
               "  JSON.stringify({ advancedMode: true, views: { pairing: true } }));");
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));

    window.click("[data-view=pairing]");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pairing-offer button') !== null")), true);
    window.click(".pairing-offer button");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pairing-code, .pairing .problem') !== null")), true);
    json offer = window.run("sync",
                            "return { link: document.querySelector('.pairing-code')?.dataset.link,"
                            "         code: document.querySelector('.pair-code')?.textContent,"
                            "         problem: document.querySelector('.pairing .problem')?.textContent };");
    ASSERT_TRUE(offer["link"].is_string()) << offer.dump();
    // Painted before the picture is taken.
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("pairing-offer.png");

    peers.send({{"pair", offer["link"]}, {"name", "Test phone"}});
    json paired = peers.next();
    ASSERT_TRUE(paired.contains("paired")) << paired.dump();
    EXPECT_EQ(paired["paired"]["fp"], offer["code"]);
    // The phone's first request is answered over the channel (whatever the
    // engine's state).
    EXPECT_TRUE(paired["paired"]["status"].is_number()) << paired.dump();
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.device td')]"
                                           ".some((cell) => cell.textContent === 'Test phone')")),
              true);
    window.screenshot("pairing-paired.png");
    window.quit();
  }

  fs::path webview = home.temp / "data" / "dev.corvandel.terminal" / "webview";
  for (const fs::path& folder : {webview, webview / "data", webview / "cache"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  // A web view under automation keeps its storage in memory, so the
  // record's file on disk is checked by the shell's own window check.
}

TEST(DesktopWindow, ApprovalShownInTheWindowIsAllowedByAClick) {
  WindowHome home;
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    const fs::path token_file = home.corvandel_home() / "control.token";
    corvandel::testing::wait_until([&] { return fs::exists(token_file); });

    corvandel::testing::ControlClient agent(home.corvandel_home() / "control.sock");
    ASSERT_TRUE(agent.connected());
    ASSERT_EQ(agent.hello(corvandel::testing::control_token(home.corvandel_home())), R"({"kind":"ok"})");
    auto requested = std::async(std::launch::async, [&] {
      return agent.call(1, "request_approval",
                        {{"tool_name", "Bash"}, {"chat_id", "c1"}, {"input", {{"command", "make check"}}}});
    });

    window.click("[data-view=approvals]");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.approval .btn-primary') !== null")), true);
    json shown = window.run("sync",
                            "return { tool: document.querySelector('.approval strong').textContent,"
                            "         input: document.querySelector('.approval-input')?.textContent };");
    EXPECT_EQ(shown["tool"], "Bash");
    EXPECT_NE(shown["input"].get<std::string>().find("make check"), std::string::npos) << shown.dump();
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("approval-waiting.png");
    window.click(".approval .btn-primary");

    json answer = requested.get();
    EXPECT_EQ(answer["result"]["decision"], "allow") << answer.dump();
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.approval') === null")), true);
    window.quit();
  }
  std::ifstream receipts(home.corvandel_home() / "connector-receipts.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(receipts, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["client"], "desktop");
  EXPECT_EQ(lines[0]["args"]["tool_name"], "Bash");
  EXPECT_EQ(lines[0]["args"]["decision"], "allow");
}

// Turns advanced mode on, reloads the page with it and lets scripts wait
// as long as their own conditions say.
bool in_advanced_mode(Window& window) {
  window.run("sync", "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true }));");
  return window.command("POST", "/refresh", json::object()) &&
         window.command("POST", "/timeouts", json{{"script", nullptr}});
}

// A fake OpenCode on PATH plays the scenario named in the project's
// "scenario" file (tests/fixtures/chat).
// An agent's connection to the window's control socket, once the page
// listens for control requests.
std::unique_ptr<corvandel::testing::ControlClient> connected_agent(Window& window, const WindowHome& home) {
  const fs::path token_file = home.corvandel_home() / "control.token";
  corvandel::testing::wait_until([&] { return fs::exists(token_file); });
  EXPECT_EQ(window.run("async", wait_for("document.readyState === 'complete' && document.querySelector('.sidebar-chats') !== null")), true);
  auto agent = std::make_unique<corvandel::testing::ControlClient>(home.corvandel_home() / "control.sock");
  EXPECT_TRUE(agent->connected());
  EXPECT_EQ(agent->hello(corvandel::testing::control_token(home.corvandel_home())), R"({"kind":"ok"})");
  return agent;
}

// A chat the agent starts in the project, opened in the pane; its id.
std::string open_started_chat(Window& window, corvandel::testing::ControlClient& agent, const WindowHome& home,
                              const std::string& agent_id, const std::string& prompt) {
  json sent = agent.call(1, "send_prompt", {{"project", home.project.string()}, {"agent", agent_id}, {"prompt", prompt}});
  EXPECT_TRUE(sent["result"]["chatId"].is_string()) << sent.dump();
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.sidebar-chat') !== null")), true);
  window.click(".sidebar-chat");
  return sent["result"].value("chatId", "");
}

TEST(DesktopWindow, ChatRunsInAPaneStopsByChordAndSplits) {
  WindowHome home;
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  {
    Window window(home, {{"PATH", fakes}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    auto agent_connection = connected_agent(window, home);
    corvandel::testing::ControlClient& agent = *agent_connection;
    ASSERT_TRUE(agent.connected());

    const std::string chat_id = open_started_chat(window, agent, home, "opencode", "Say hello");
    ASSERT_FALSE(chat_id.empty());
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.text')]"
                                           ".some((item) => item.textContent === 'hello from opencode')")),
              true);

    // The answer shows before the turn ends (the agent still has to exit):
    // a prompt sent meanwhile would find the chat running.
    int asked = 10;
    corvandel::testing::wait_until([&] {
      return agent.call(++asked, "chat_status", {{"chat_id", chat_id}})["result"]["running"] == false;
    });

    // A turn that waits forever, stopped by the chord of the focused pane.
    corvandel::testing::write_file(home.project / "scenario", "wait\n");
    json again = agent.call(2, "send_prompt", {{"chat_id", chat_id}, {"prompt", "Keep going"}});
    ASSERT_TRUE(again["result"]["runId"].is_string()) << again.dump();
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.text')]"
                                           ".some((item) => item.textContent === 'ready')")),
              true);
    window.run("sync", kChord, json::array({"."}));
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.note')]"
                                           ".some((item) => item.textContent === 'Stopped')")),
              true);

    window.run("sync", kChord, json::array({"\\"}));
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.chat-pane').length === 2")), true);
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    json users = window.run("sync", "return [...document.querySelectorAll('.chat-item.user')].map((item) => item.textContent);");
    EXPECT_EQ(users, (json{"Say hello", "Keep going"}));
    window.screenshot("chat-panes.png");
    window.quit();
  }
}

// A fake Codex app server (named by CORVANDEL_CODEX_BIN) plays "question":
// two questions in one request, answered in the pane by a click and by
// typing, and a third it withdraws once it has them.
TEST(DesktopWindow, CodexQuestionIsAnsweredInAChatPane) {
  WindowHome home;
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  corvandel::testing::write_file(home.project / "scenario", "question\n");
  {
    Window window(home, {{"PATH", fakes}, {"CORVANDEL_CODEX_BIN", std::string(CORVANDEL_CHAT_FAKES) + "/codex"}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    auto agent_connection = connected_agent(window, home);
    corvandel::testing::ControlClient& agent = *agent_connection;
    ASSERT_TRUE(agent.connected());

    ASSERT_FALSE(open_started_chat(window, agent, home, "codex", "Pick for me").empty());
    const std::string asked = R"([...document.querySelectorAll('form.chat-question')].find((form) => form.querySelector('p').textContent === args[0]))";
    EXPECT_EQ(window.run("async", wait_for(asked + " !== undefined"), json::array({"Which size?"})), true);
    EXPECT_EQ(window.run("async", wait_for(asked + " !== undefined"), json::array({"Which colour?"})), true);
    json options = window.run("sync", "const args = [...arguments]; return [...(" + asked +
                                          ").querySelectorAll('button[type=button]')].map((button) => button.textContent);",
                              json::array({"Which colour?"}));
    EXPECT_EQ(options, (json{"red", "blue"}));
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("codex-question.png");

    window.run("sync", "const args = [...arguments]; [...(" + asked + ").querySelectorAll('button')].find((b) => b.textContent === 'red').click();",
               json::array({"Which colour?"}));
    window.run("sync", R"(
      const args = [...arguments];
      const form = )" + asked + R"(;
      const input = form.querySelector('input');
      input.value = args[1];
      input.dispatchEvent(new InputEvent('input', { data: args[1], inputType: 'insertText', bubbles: true }));
      form.querySelector('button[type=submit]').click();)",
               json::array({"Which size?", "large"}));

    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.text')]"
                                           ".some((item) => item.textContent === 'colour=red size=large')")),
              true);
    // The turn is over: nothing runs and no question waits.
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-item.running') === null &&"
                                           " document.querySelector('.chat-question') === null")),
              true);
    json notes = window.run("sync", "return [...document.querySelectorAll('.chat-item.note')].map((item) => item.textContent);");
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Which colour? → red"), notes.end()) << notes.dump();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Which size? → large"), notes.end()) << notes.dump();
    window.quit();
  }
  std::ifstream received(home.project / "record" / "received.jsonl");
  std::optional<json> reply;
  for (std::string line; std::getline(received, line);) {
    json message = json::parse(line);
    if (message.value("id", json()) == 7 && !message.contains("method")) reply = message;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["result"]["answers"],
            (json{{"colour", {{"answers", {"red"}}}}, {"size", {{"answers", {"large"}}}}}))
      << reply->dump();
}

}  // namespace

// A chord with Shift, sent as kChord sends one.
constexpr const char* kShiftChord = R"(
  const [key] = arguments;
  window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
)";

// The window's project is a git repository: a file is edited and saved in
// the files panel, another found by name, and the change committed from
// source control.
TEST(DesktopWindow, FileEditedSavedFoundAndCommittedInTheProject) {
  WindowHome home;
  corvandel::testing::GitRepo::init(home.project);
  corvandel::testing::write_file(home.project / "docs" / "needle-notes.md", "found\n");
  corvandel::testing::git_in(home.project, {"add", "-A"});
  corvandel::testing::git_in(home.project, {"commit", "-q", "-m", "notes"});
  {
    // The sidebar's projects come from the local engine, which the build
    // tree keeps beside the desktop's folder rather than in it.
    Window window(home, {{"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(in_advanced_mode(window));
    // The sidebar chooses the window's own project once the engine lists it.
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null")),
              true);

    window.run("sync", kShiftChord, {"E"});
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.files-entry-name')]"
                                           ".some((entry) => entry.textContent.includes('tracked.txt'))")),
              true);
    window.run("sync",
               "[...document.querySelectorAll('.files-entry-name')]"
               ".find((entry) => entry.textContent.includes('tracked.txt')).click();");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.cm-content')?.textContent.includes('first')")), true);
    // Beside the open file the column's modes keep one row, and the line
    // numbers keep room from the panel's edge and from the gutter's rule.
    const std::string files_look = R"(
      const text = (element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return range.getBoundingClientRect();
      };
      const tops = [...document.querySelector('.files-modes').children].map((c) => Math.round(c.getBoundingClientRect().top));
      const editor = document.querySelector('.files-editor-box .cm-editor').getBoundingClientRect();
      const gutters = document.querySelector('.cm-gutters').getBoundingClientRect();
      const number = text([...document.querySelectorAll('.cm-lineNumbers .cm-gutterElement')].find((e) => e.textContent === '1' && e.offsetHeight > 0));
      return {
        rows: new Set(tops).size,
        fromEdge: number.left - editor.left,
        toRule: gutters.right - number.right,
        textFromRule: text(document.querySelector('.cm-line')).left - gutters.right,
      };
    )";
    const json files = window.run("sync", files_look);
    ASSERT_TRUE(files.contains("rows")) << files.dump();
    EXPECT_EQ(files["rows"], 1) << files.dump();
    EXPECT_GE(files["fromEdge"].get<double>(), 8) << files.dump();
    EXPECT_GE(files["toRule"].get<double>(), 6) << files.dump();
    EXPECT_GE(files["textFromRule"].get<double>(), 6) << files.dump();
    // So in the narrowest window, where the dock is narrowest too.
    auto rect = window.command("GET", "/window/rect");
    ASSERT_TRUE(rect && rect->status == 200);
    ASSERT_TRUE(window.command("POST", "/window/rect", json{{"width", 900}, {"height", 600}}));
    window.run("async",
               "const done = arguments[0];"
               "const drawn = () => (window.innerWidth <= 900 ? requestAnimationFrame(() => done(true)) : requestAnimationFrame(drawn));"
               "drawn();");
    const json narrow = window.run("sync", files_look);
    EXPECT_EQ(narrow.value("rows", 0), 1) << narrow.dump();
    ASSERT_TRUE(window.command("POST", "/window/rect",
                               json{{"width", rect->body["value"]["width"]}, {"height", rect->body["value"]["height"]}}));
    // Typed text reaches the editor as an input method's insertion does.
    window.run("sync",
               "const content = document.querySelector('.cm-content');"
               "content.focus();"
               "const line = content.querySelector('.cm-line');"
               "getSelection().collapse(line.firstChild, 0);"
               "document.execCommand('insertText', false, 'edited ');");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.files-tab')?.textContent.includes('●')")), true);
    window.run("sync", kChord, {"s"});
    EXPECT_EQ(window.run("async", wait_for("!document.querySelector('.files-tab')?.textContent.includes('●')")), true);
    EXPECT_EQ(corvandel::testing::read_file(home.project / "tracked.txt"), "edited first\n");

    window.run("sync", kChord, {"p"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.files-quick-open input') !== null")), true);
    window.run("sync",
               "const input = document.querySelector('.files-quick-open input');"
               "input.value = 'needle';"
               "input.dispatchEvent(new Event('input'));");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.files-quick-open .files-results button')"
                                           "?.textContent === 'docs/needle-notes.md'")),
              true);
    window.run("sync",
               "document.querySelector('.files-quick-open input')"
               ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.cm-content')?.textContent.includes('found')")), true);

    window.run("sync", kShiftChord, {"G"});
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.git-change button')]"
                                           ".some((button) => button.textContent === 'Stage' && !button.disabled)")),
              true);
    // The diff shows its added and removed lines on their own colours.
    window.click(".git-change .git-path");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.git-diff pre') !== null")), true);
    const json diff = window.run("sync", R"(
      const background = (element) => getComputedStyle(element).backgroundColor;
      const token = (name) => {
        const probe = document.createElement('div');
        probe.style.background = `var(${name})`;
        document.body.append(probe);
        const value = background(probe);
        probe.remove();
        return value;
      };
      return {
        added: background(document.querySelector('.diff-added')),
        removed: background(document.querySelector('.diff-removed')),
        success: token('--color-success-soft'),
        danger: token('--color-danger-soft'),
        lines: [...document.querySelectorAll('.diff-added, .diff-removed')].map((line) => line.textContent),
      };
    )");
    ASSERT_TRUE(diff.contains("added")) << diff.dump();
    EXPECT_EQ(diff["added"], diff["success"]) << diff.dump();
    EXPECT_EQ(diff["removed"], diff["danger"]) << diff.dump();
    EXPECT_NE(diff["added"], diff["removed"]) << diff.dump();
    EXPECT_EQ(diff["lines"], (json{"-first", "+edited first"})) << diff.dump();
    window.run("sync",
               "[...document.querySelectorAll('.git-change button')].find((button) => button.textContent === 'Stage').click();");
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.git-changes h4')]"
                                           ".some((title) => title.textContent === 'Staged (1)')")),
              true);
    window.run("sync",
               "const text = document.querySelector('.git-panel textarea');"
               "text.value = 'Edit from the window';"
               "text.dispatchEvent(new Event('input'));"
               "[...document.querySelectorAll('.git-panel button')]"
               ".find((button) => button.textContent === 'Commit staged changes').click();");
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.git-panel .hint')]"
                                           ".some((hint) => hint.textContent === 'No changes.')")),
              true);
    EXPECT_EQ(corvandel::testing::git_in(home.project, {"log", "-1", "--format=%s"}), "Edit from the window");
    EXPECT_EQ(corvandel::testing::git_in(home.project, {"status", "--porcelain"}), "");
    EXPECT_EQ(corvandel::testing::read_file(home.project / "tracked.txt"), "edited first\n");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.git-bar .hint') === null && "
                                           "[...document.querySelectorAll('.git-panel .hint')]"
                                           ".some((hint) => hint.textContent === 'No changes.')")),
              true);
    window.screenshot("files-and-source-control.png");
    window.quit();
  }
}

// Shares of the light and the dark pixels inside the element `selector`
// shows, read from a screenshot of the window (the page decodes the PNG).
json pixel_shares(Window& window, const std::string& selector) {
  auto shot = window.command("GET", "/screenshot");
  if (!shot || !shot->body["value"].is_string()) return json();
  return window.run("async", R"(
    const [png, selector, done] = arguments;
    const box = document.querySelector(selector).getBoundingClientRect();
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    createImageBitmap(new Blob([bytes], { type: 'image/png' })).then((image) => {
      const scale = image.width / window.innerWidth;
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const [x, y] = [Math.ceil(box.left * scale) + 2, Math.ceil(box.top * scale) + 2];
      const [w, h] = [Math.floor(box.width * scale) - 4, Math.floor(box.height * scale) - 4];
      const data = context.getImageData(x, y, w, h).data;
      let light = 0, dark = 0;
      for (let i = 0; i < data.length; i += 4) {
        const level = (data[i] + data[i + 1] + data[i + 2]) / 3;
        if (level > 230) light += 1;
        else if (level < 110) dark += 1;
      }
      done({ light: light / (w * h), dark: dark / (w * h) });
    }, (error) => done({ error: String(error) }));
  )", {shot->body["value"], selector});
}

// In the dark theme a previewed page is drawn as a browser draws it, dark
// text on a light canvas of its own (it was black on black), and a file the
// project lacks gets a page that says so, drawn the same way.
TEST(DesktopWindow, PreviewDrawsPagesOnALightCanvasInTheDarkTheme) {
  WindowHome home;
  std::string readme = "# Demo project\n\n";
  for (int line = 1; line <= 30; ++line) readme += "Line " + std::to_string(line) + " of the project's own README.\n";
  corvandel::testing::write_file(home.project / "README.md", readme);
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    window.run("sync",
               "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true, launch: 'home', theme: 'dark' }));");
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    window.click("[aria-label='Toggle preview']");
    const std::string loaded = wait_for(
        "document.querySelector('.browser-frame')?.getAttribute('src')?.endsWith(args[0])"
        " && document.querySelector('.browser-placeholder').hidden");
    for (const std::string path : {"README.md", "missing.html"}) {
      ASSERT_EQ(window.run("async", wait_for("document.querySelector('.browser-address') !== null")), true);
      window.run("sync",
                 "const address = document.querySelector('.browser-address');"
                 "address.value = arguments[0];"
                 "address.form.requestSubmit();",
                 {path});
      ASSERT_EQ(window.run("async", loaded, {path}), true) << path;
      window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
      const json shares = pixel_shares(window, ".browser-frame");
      ASSERT_TRUE(shares.contains("light")) << path << " " << shares.dump();
      EXPECT_GT(shares["light"].get<double>(), 0.8) << path << " " << shares.dump();
      EXPECT_GT(shares["dark"].get<double>(), 0.001) << path << " " << shares.dump();
      if (path == "README.md") window.screenshot("preview-dark-theme.png");
    }
    window.quit();
  }
}

// The phone link end to end, on the engine the window started: a phone
// paired through the fake relay lists the projects and the window
// project's tasks, creates a task and runs it, and receives the feed's
// events of it, which the Board view shows too. An approval an agent asks
// for wakes the phone, which lists it and denies it; the agent gets the
// denial and the window's Approvals view lets it go.
TEST(DesktopWindow, PairedPhoneRunsADotTaskShownOnTheBoardAndDecidesAnApproval) {
  const std::string origin = CORVANDEL_TEST_RELAY_ORIGIN;
  const std::string loopback = "ws://127.0.0.1:";
  if (!origin.starts_with(loopback)) GTEST_SKIP() << "this build's relay is not on loopback: " << origin;
  RelayPeers peers(std::stoi(origin.substr(loopback.size())));
  ASSERT_TRUE(peers.next().contains("listening"));

  WindowHome home;
  corvandel::testing::GitRepo::init(home.project);
  // The engine finds the dot worker's program on PATH; no agent is there,
  // so the task fails once it runs.
  const std::string path = fs::path(CORVANDEL_DESKTOP_BINARY).parent_path().string() + ":/usr/bin:/bin";
  Window window(home, {{"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY},
                       {"CORVANDEL_API_PORT", std::to_string(corvandel::testing::free_port())},
                       {"PATH", path}});
  ASSERT_TRUE(window.open());
  window.run("sync",
             "localStorage.setItem('corvandel.simple.settings',"
             "  JSON.stringify({ advancedMode: true, views: { pairing: true, board: true } }));");
  ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
  ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));

  window.click("[data-view=pairing]");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pairing-offer button') !== null")), true);
  window.click(".pairing-offer button");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pairing-code') !== null")), true);
  peers.send({{"pair", window.run("sync", "return document.querySelector('.pairing-code').dataset.link;")},
              {"name", "Test phone"}});
  ASSERT_TRUE(peers.next().contains("paired"));
  auto phone = [&](const std::string& method, const std::string& target, const json& body = nullptr) {
    json request = {{"method", method}, {"path", target}};
    if (!body.is_null()) request["body"] = body;
    peers.send({{"request", request}});
    json answer = peers.next();
    EXPECT_TRUE(answer.contains("answer")) << answer.dump();
    return answer["answer"];
  };

  json projects = phone("GET", "/v0/projects");
  ASSERT_EQ(projects["status"], 200) << projects.dump();
  std::string project_id;
  for (const json& project : projects["body"]["projects"]) {
    if (project["path"] == home.project.string()) project_id = project["id"];
  }
  ASSERT_FALSE(project_id.empty()) << projects.dump();
  const std::string tasks = "/v0/projects/" + project_id + "/tasks";
  EXPECT_EQ(phone("GET", tasks)["body"], (json{{"tasks", json::array()}}));
  json created = phone("POST", tasks, {{"title", "add a feature file"}});
  ASSERT_EQ(created["status"], 201) << created.dump();
  const std::string task_id = created["body"]["id"];
  EXPECT_EQ(phone("POST", "/v0/tasks/" + task_id + "/run")["status"], 200);
  peers.send({{"event", {{"kind", "moved"}, {"data", {{"task_id", task_id}, {"from", "created"}, {"to", "running"}}}}}});
  json moved = peers.next();
  ASSERT_TRUE(moved.contains("event")) << moved.dump();
  EXPECT_TRUE(moved["event"]["id"].is_string()) << moved.dump();

  window.click("[data-view=board]");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('[data-task=\"' + args[0] + '\"]') !== null"), {task_id}),
            true);
  window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  window.screenshot("board-view.png");

  const fs::path token_file = home.corvandel_home() / "control.token";
  corvandel::testing::wait_until([&] { return fs::exists(token_file); });
  corvandel::testing::ControlClient agent(home.corvandel_home() / "control.sock");
  ASSERT_EQ(agent.hello(corvandel::testing::control_token(home.corvandel_home())), R"({"kind":"ok"})");
  auto requested = std::async(std::launch::async, [&] {
    return agent.call(1, "request_approval", {{"tool_name", "Bash"}, {"input", {{"command", "make check"}}}});
  });
  window.click("[data-view=approvals]");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.approval') !== null")), true);
  peers.send({{"woken", true}});
  ASSERT_TRUE(peers.next().contains("woken"));
  json pending = phone("GET", "/v0/approvals?status=pending");
  ASSERT_EQ(pending["body"]["approvals"].size(), 1u) << pending.dump();
  const std::string approval_id = pending["body"]["approvals"][0]["id"];
  json denied = phone("POST", "/v0/approvals/" + approval_id, {{"decision", "deny"}, {"reason", "not from here"}});
  EXPECT_EQ(denied["status"], 200) << denied.dump();
  EXPECT_EQ(requested.get()["result"]["decision"], "deny");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.approval') === null")), true);
  window.quit();
}

// The background scheduler the window started runs a command automation
// that was reviewed and saved in the Automations view, by hand, to its end.
TEST(DesktopWindow, CommandAutomationReviewedSavedAndRunByHandToItsEnd) {
  WindowHome home;
  corvandel::testing::GitRepo::init(home.project);
  const std::string click =
      "const [text] = arguments; [...document.querySelectorAll('button')].find((b) => b.textContent === text).click();";
  const std::string button_shown = wait_for("[...document.querySelectorAll('button')].some((b) => b.textContent === args[0])");
  {
    // The window's project comes from the local engine (see above).
    Window window(home, {{"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
    ASSERT_TRUE(window.open());
    // Automations are offered in advanced mode, for the chosen project.
    ASSERT_TRUE(in_advanced_mode(window));
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null")),
              true);
    window.run("sync", click, {"Settings"});
    EXPECT_EQ(window.run("async", button_shown, {"Automations"}), true);
    window.run("sync", click, {"Automations"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.automation-scheduler') !== null")), true);
    EXPECT_EQ(window.run("sync", "return document.querySelector('.automation-scheduler').textContent.startsWith('Running');"),
              true);

    window.run("sync", click, {"New automation"});
    window.run("sync",
               "const fill = (label, value) => {"
               "  const input = document.querySelector(`[aria-label=\"${label}\"]`);"
               "  input.value = value;"
               "  input.dispatchEvent(new Event('input'));"
               "};"
               "fill('Name', 'Say hello');"
               "fill('Program', '/bin/sh');"
               "fill('Arguments', '-c\\necho hello-$((6*7))');");
    window.run("sync", click, {"Review"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.automation-review, .settings-content [role=alert]') !== null")), true);
    EXPECT_EQ(window.run("sync", "return document.querySelector('.automation-review')?.textContent.startsWith('Project: ') ?? "
                                 "document.querySelector('.settings-content [role=alert]').textContent;"),
              true);
    window.run("sync", click, {"Save"});
    EXPECT_EQ(window.run("async", button_shown, {"Run now"}), true);
    window.run("sync", click, {"Run now"});
    EXPECT_EQ(window.run("async", button_shown, {"Start run"}), true);
    window.run("sync", click, {"Start run"});

    // The view reads the project again when asked; the run ends on its own.
    const json ended = window.run("async", R"(
      const done = arguments[arguments.length - 1];
      const look = () => {
        const row = [...document.querySelectorAll('.automation-run button')]
          .find((b) => b.textContent.startsWith('Say hello · ') && !/Queued|Running/.test(b.textContent));
        if (row) return done(row.textContent);
        [...document.querySelectorAll('button')].find((b) => b.textContent === 'Refresh')?.click();
        setTimeout(look, 200);
      };
      look();)");
    EXPECT_EQ(ended, "Say hello · Finished");
    window.click(".automation-run button");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('pre:not(.automation-review)') !== null")), true);
    EXPECT_EQ(window.run("sync", "return document.querySelector('pre:not(.automation-review)').textContent;"),
              "hello-42\n");
    window.screenshot("automation-run.png");

    window.run("sync", click, {"Stop scheduler"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.automation-scheduler')?.textContent"
                                           "  .startsWith('Running') === false")),
              true);
    window.quit();
  }
}

// A stdio server added in the Connections view for Claude Code is planned,
// reviewed and applied: it lands in the private home's ~/.claude.json and
// in the registry, targeted at claude.
TEST(DesktopWindow, ConnectionsViewAddsAServerForClaudeAndAppliesIt) {
  WindowHome home;
  const std::string click =
      "const [text] = arguments; [...document.querySelectorAll('button')].find((b) => b.textContent === text).click();";
  const std::string button_shown = wait_for("[...document.querySelectorAll('button')].some((b) => b.textContent === args[0])");
  {
    Window window(home);
    ASSERT_TRUE(window.open());
    // Connections are offered in advanced mode.
    ASSERT_TRUE(in_advanced_mode(window));
    EXPECT_EQ(window.run("async", button_shown, {"Settings"}), true);
    window.run("sync", click, {"Settings"});
    EXPECT_EQ(window.run("async", button_shown, {"Connections"}), true);
    window.run("sync", click, {"Connections"});
    // The registry and the presets once mcp_state has answered, or its failure.
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.connection-preset, .settings-content [role=alert]') !== null")),
              true);
    ASSERT_EQ(window.run("sync", "return document.querySelector('.settings-content [role=alert]')?.textContent ?? null;"), json())
        << "the view shows a failure";

    window.run("sync", click, {"New server"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('[aria-label=\"Command\"]') !== null")), true);
    window.run("sync", click, {"Add variable"});
    window.run("sync",
               "const fill = (label, value) => {"
               "  const input = document.querySelector(`[aria-label=\"${label}\"]`);"
               "  input.value = value;"
               "  input.dispatchEvent(new Event('input'));"
               "};"
               "fill('Name', 'docs');"
               "fill('Command', 'node');"
               "fill('Arguments', 'server.js\\n--stdio');"
               "fill('Variable 1 name', 'MODE');"
               "fill('Variable 1 value', 'fast');"
               "document.querySelector('input[data-target=claude]').click();");
    window.run("sync", click, {"Review plan"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.connection-step, .settings-content [role=alert]') !== null")),
              true);
    json step = window.run("sync",
                           "return { title: document.querySelector('.connection-step .setting-label')?.textContent,"
                           "         error: document.querySelector('.settings-content [role=alert]')?.textContent ?? null };");
    ASSERT_EQ(step["title"], "Claude Code · Add docs") << step.dump();
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("connections-plan.png");

    window.run("sync", click, {"Apply"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.connection-outcome, .settings-content [role=alert]') !== null")),
              true);
    ASSERT_EQ(window.run("sync", "return [...document.querySelectorAll('.connection-outcome, .settings-content [role=alert]')]"
                                 ".map((item) => item.textContent);"),
              (json{"Saved in your registry for Claude Code.", "Claude Code: written"}));
    // Read again after the apply: the registry lists the server for claude.
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.connection-server .hint')]"
                                           ".some((hint) => hint.textContent === 'Claude Code')")),
              true);
    window.quit();
  }
  json claude = json::parse(corvandel::testing::read_file(home.temp / "home" / ".claude.json"));
  EXPECT_EQ(claude["mcpServers"]["docs"],
            (json{{"type", "stdio"}, {"command", "node"}, {"args", {"server.js", "--stdio"}}, {"env", {{"MODE", "fast"}}}}))
      << claude.dump();
  json registry = json::parse(corvandel::testing::read_file(home.corvandel_home() / "mcp.json"));
  ASSERT_EQ(registry["servers"].size(), 1u) << registry.dump();
  EXPECT_EQ(registry["servers"][0]["name"], "docs");
  EXPECT_EQ(registry["servers"][0]["targets"], (json{"claude"}));
}

// The Memory page with one tool found: its preview, the connection run
// through a fake npx with its receipt, then undone from that receipt.
TEST(DesktopWindow, MemoryPagePreviewsConnectsAndUndoesAConnection) {
  WindowHome home;
  const fs::path bin = home.temp / "bin";
  const fs::path argv_log = home.temp / "npx-argv";
  corvandel::testing::write_script(bin / "npx", "printf '%s\\n' \"$*\" >> '" + argv_log.string() + "'\n");
  corvandel::testing::write_script(bin / "node", "echo v22.3.0\n");
  corvandel::testing::write_script(bin / "claude", "echo '2.1.139 (Claude Code)'\n");
  fs::create_directories(home.temp / "home" / ".claude-mem");
  const char* path = std::getenv("PATH");
  const std::string click =
      "const [text] = arguments; [...document.querySelectorAll('button')].find((b) => b.textContent === text).click();";
  const std::string button_shown = wait_for("[...document.querySelectorAll('button')].some((b) => b.textContent === args[0])");
  const std::string text_shown = wait_for("document.querySelector('.settings-content')?.textContent.includes(args[0])");
  {
    // The inherited PATH as it is, so that the fake npx comes before a real one.
    Window window(home, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"CORVANDEL_LOGIN_PATH", "1"}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    EXPECT_EQ(window.run("async", button_shown, {"Settings"}), true);
    window.run("sync", click, {"Settings"});
    EXPECT_EQ(window.run("async", button_shown, {"Memory"}), true);
    window.run("sync", click, {"Memory"});
    // Something else on this machine may listen on Mem0's port, which the
    // page then offers too; claude-mem stays the one chosen.
    EXPECT_EQ(window.run("async", wait_for("/One memory tool is installed: claude-mem\\.|More than one memory tool is "
                                           "installed\\./.test(document.querySelector('.settings-content')?.textContent)")),
              true);
    EXPECT_EQ(window.run("sync", "return document.querySelector('select[aria-label=\"Memory tool\"]')?.value ?? 'claude-mem';"),
              "claude-mem");

    EXPECT_EQ(window.run("async", button_shown, {"Preview"}), true);
    window.run("sync", click, {"Preview"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.review pre, .settings-content [role=alert]') !== null")),
              true);
    const json preview = window.run("sync", "return document.querySelector('.review pre')?.textContent ?? "
                                            "document.querySelector('.settings-content [role=alert]').textContent;");
    ASSERT_NE(preview.get<std::string>().find("run Claude Code: npx claude-mem@"), std::string::npos) << preview;

    window.run("sync", click, {"Connect"});
    EXPECT_EQ(window.run("async", text_shown, {"Receipt id:"}), true);
    const json receipt = window.run("sync", "return document.querySelector('.settings-content').textContent;");
    EXPECT_NE(receipt.get<std::string>().find("Ran npx claude-mem@"), std::string::npos) << receipt;
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("memory-receipt.png");
    EXPECT_TRUE(fs::exists(home.temp / "home" / ".claude" / "CLAUDE.md"));

    // The receipt's id is already in the undo field.
    window.run("sync", click, {"Undo"});
    EXPECT_EQ(window.run("async", text_shown, {"Every file was put back."}), true);
    window.quit();
  }
  EXPECT_TRUE(corvandel::testing::read_file(argv_log).starts_with("claude-mem@"));
  EXPECT_NE(corvandel::testing::read_file(argv_log).find(" install --ide claude\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.temp / "home" / ".claude" / "CLAUDE.md"));
}

// "Pair a phone", as the menu sends it, opens the Remote settings; a start
// against a fake phone service (which binds nothing) shows the pair link
// with its expiry, and Cancel stops the service.
TEST(DesktopWindow, PairAPhoneOpensRemoteSettingsAndShowsTheLinkOfTheStartedService) {
  WindowHome home;
  const fs::path log = home.temp / "phone.log";
  const std::string click = R"(
    const [text] = arguments;
    [...document.querySelectorAll('.settings-content button')].find((b) => b.textContent === text).click();)";
  const std::string type = R"(
    const [label, text] = arguments;
    const field = document.querySelector(`input[aria-label="${label}"]`);
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));)";
  // The page subscribes to menu actions once it has loaded: the action is
  // sent again until the category shows.
  const std::string open_remote = R"(
    const done = arguments[0];
    const shown = () => [...document.querySelectorAll('.settings-content h2')].some((h) => h.textContent === 'Remote');
    const send = () => {
      if (shown()) return done(true);
      window.__corvandel.__event('menu-action', { command: 'app.remote' });
      setTimeout(send, 100);
    };
    send();)";
  {
    Window window(home, {{"CORVANDEL_CLI", CORVANDEL_FAKE_PHONE_SERVICE},
                         {"FAKE_REAL_CLI", CORVANDEL_SIDECAR_BINARY},
                         {"FAKE_PHONE_LOG", log.string()},
                         {"FAKE_PHONE_MODE", (home.temp / "phone.mode").string()}});
    ASSERT_TRUE(window.open());
    // The Remote category is offered in advanced mode.
    ASSERT_TRUE(in_advanced_mode(window));
    EXPECT_EQ(window.run("async", open_remote), true);

    window.run("sync", type, {"Address", "10.1.2.3"});
    window.run("sync", type, {"Port", "4180"});
    window.run("sync", click, {"Start"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pair-link, .settings-content [role=alert]') !== null")),
              true);
    const json link = window.run("sync", "return document.querySelector('.pair-link')?.textContent ?? "
                                         "document.querySelector('.settings-content [role=alert]').textContent;");
    ASSERT_TRUE(link.get<std::string>().starts_with("corvandel://pair?v=2&transport=direct&host=10.1.2.3&port=4180&token="))
        << link;
    EXPECT_TRUE(link.get<std::string>().ends_with("&label=Corvandel+on+Linux")) << link;
    EXPECT_EQ(window.run("sync", "return document.querySelector('.settings-content').textContent.includes('The link expires at');"),
              true);
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("remote-pairing.png");

    std::istringstream served(corvandel::testing::read_file(log));
    std::string word;
    pid_t service = 0;
    served >> word >> service;
    ASSERT_EQ(word, "serve");
    EXPECT_TRUE(corvandel::testing::process_alive(service));
    window.run("sync", click, {"Cancel"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.pair-link') === null")), true);
    // No phone is paired: the service is stopped.
    corvandel::testing::wait_until_dead(service);
    window.quit();
  }
}

// A chat with OpenCode handed to Claude Code: the preview with the user's
// note, then the prepared handoff starts Claude Code in the pane beside it,
// and the project's ledger says "prepared", then "launched".
TEST(DesktopWindow, ChatHandedOffToAnotherAgentStartsItBesideAndRecordsTheLaunch) {
  WindowHome home;
  corvandel::testing::GitRepo::init(home.project);
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  const fs::path ledger = home.project / ".corvandel" / "ledger.jsonl";
  {
    Window window(home, {{"PATH", fakes}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    auto agent_connection = connected_agent(window, home);
    corvandel::testing::ControlClient& agent = *agent_connection;
    ASSERT_TRUE(agent.connected());
    ASSERT_FALSE(open_started_chat(window, agent, home, "opencode", "Refactor the parser").empty());
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.text')]"
                                           ".some((item) => item.textContent === 'hello from opencode')"
                                           " && document.querySelector('.chat-item.running') === null")),
              true);

    window.click(".chat-pane [data-handoff=open]");
    const std::string shown = wait_for(
        "document.querySelector('[data-handoff=panel] .chat-handoff-text, [data-handoff=panel] [role=alert]') !== null"
        " && (document.querySelector('[data-handoff=panel] [role=alert]') !== null"
        "     || document.querySelector('[data-handoff=panel] .chat-handoff-text').textContent.includes(args[0]))");
    EXPECT_EQ(window.run("async", shown, {"CORVANDEL handoff"}), true);
    window.run("sync", "const note = document.querySelector('[data-handoff=note]');"
                       "note.value = 'Keep the public API'; note.dispatchEvent(new Event('change'));");
    EXPECT_EQ(window.run("async", shown, {"Note from the user"}), true);
    ASSERT_EQ(window.run("sync", "return document.querySelector('[data-handoff=panel] [role=alert]')?.textContent ?? null;"),
              json())
        << "the preview failed";
    const json preview = window.run("sync", "return document.querySelector('.chat-handoff-text').textContent;");
    EXPECT_NE(preview.get<std::string>().find("Refactor the parser"), std::string::npos) << preview;
    window.run("sync", "const target = document.querySelector('[data-handoff=target]');"
                       "target.value = 'claude'; target.dispatchEvent(new Event('change'));");
    // The panel's controls stay in sight however tall its document and
    // however small the window; the document gives way.
    const std::string controls_in_sight = std::string(kInSight) + R"(
      return ['note', 'target', 'confirm'].filter((part) => !inSight(document.querySelector(`[data-handoff=${part}]`)));
    )";
    for (const auto& [width, height] : {std::pair{1440, 900}, std::pair{900, 600}}) {
      auto resized = window.command("POST", "/window/rect", json{{"width", width}, {"height", height}});
      ASSERT_TRUE(resized && resized->status == 200) << (resized ? resized->body.dump() : "no reply");
      window.run("async", kDrawn);
      EXPECT_EQ(window.run("sync", controls_in_sight), json::array()) << width << " x " << height;
      if (width == 1440) window.screenshot("chat-handoff-preview.png");
    }
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('[data-handoff=confirm]').disabled === false")), true);
    window.click("[data-handoff=confirm]");

    // The new chat opens on the document folded to where it came from,
    // rendered as an answer is.
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.chat-pane').length === 2"
                                           " && document.querySelector('.chat-pane:nth-child(2) .chat-item.handoff .markdown h1') !== null")),
              true);
    const json opened = window.run("sync", R"(
      const pane = document.querySelectorAll('.chat-pane')[1];
      const message = pane.querySelector('.chat-item.handoff details');
      return { users: pane.querySelectorAll('.chat-item.user').length, open: message.open,
               title: message.querySelector('summary').textContent, heading: message.querySelector('h1').textContent };
    )");
    EXPECT_EQ(opened, (json{{"users", 0}, {"open", false}, {"title", "Handed off from OpenCode"}, {"heading", "CORVANDEL handoff"}}));
    corvandel::testing::wait_until([&] {
      return corvandel::testing::read_file(ledger).find("\"launched\"") != std::string::npos;
    });
    window.quit();
  }
  std::istringstream lines(corvandel::testing::read_file(ledger));
  std::vector<json> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["status"], (json{{"state", "prepared"}}));
  EXPECT_EQ(entries[1]["status"], (json{{"state", "launched"}}));
  EXPECT_EQ(entries[1]["id"], entries[0]["id"]);
  EXPECT_EQ(entries[0]["source_agent"], "opencode");
  EXPECT_EQ(entries[0]["target_agent"], "claude");
  EXPECT_EQ(entries[0]["note_present"], true);
  const fs::path handoff = entries[0]["handoff_path"].get<std::string>();
  EXPECT_EQ(corvandel::testing::read_file(handoff), corvandel::testing::read_file(home.project / ".corvandel" / "handoff.md"));
  EXPECT_EQ(mode_of(handoff) & 0777, 0600u);
}


// The Skills page lists a fixture project, saves an edited rule, and shows
// a skill bundle imported into the project. The open dialog is the window
// system's own and out of WebDriver's reach, so the import's two calls are
// made through the page's bridge as the page makes them.
TEST(DesktopWindow, SkillsPageListsEditsAndShowsAnImportedBundle) {
  WindowHome home;
  corvandel::testing::write_file(home.project / "AGENTS.md", "Use tabs.\n");
  const std::string skill = "---\nname: review\ndescription: Reviews a change\n---\nRead the diff.\n";
  corvandel::testing::write_file(home.project / ".claude/skills/review/SKILL.md", skill);
  const fs::path bundle = home.temp / "bundles" / "lint";
  corvandel::testing::write_file(bundle / "SKILL.md", "---\nname: lint\ndescription: Lints the change\n---\nLint.\n");
  corvandel::testing::write_file(bundle / "run.sh", "#!/bin/sh\n", 0755);
  const std::string click =
      "const [text] = arguments; [...document.querySelectorAll('button')].find((b) => b.textContent === text).click(); return true;";
  const std::string button_shown = wait_for("[...document.querySelectorAll('button')].some((b) => b.textContent === args[0])");
  const std::string text_shown = wait_for("document.querySelector('.settings-content')?.textContent.includes(args[0])");
  const std::string names = "return [...document.querySelectorAll('.skills-item .list-row-title button')].map((b) => b.textContent);";
  {
    // The window's project comes from the local engine (see above).
    Window window(home, {{"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
    ASSERT_TRUE(window.open());
    // Skills are offered in advanced mode.
    ASSERT_TRUE(in_advanced_mode(window));
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null")),
              true);
    EXPECT_EQ(window.run("async", button_shown, {"Settings"}), true);
    ASSERT_EQ(window.run("sync", click, {"Settings"}), true);
    EXPECT_EQ(window.run("async", button_shown, {"Skills"}), true);
    ASSERT_EQ(window.run("sync", click, {"Skills"}), true);
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.skills-item, .settings-content [role=alert]') !== null")), true);
    ASSERT_EQ(window.run("sync", "return document.querySelector('.settings-content [role=alert]')?.textContent ?? null;"), json())
        << "the page shows a failure";
    EXPECT_EQ(window.run("sync", names), (json{"AGENTS.md", "review"}));

    ASSERT_EQ(window.run("sync", click, {"AGENTS.md"}), true);
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('textarea[aria-label=\"Content\"]') !== null")), true);
    window.run("sync",
               "const text = document.querySelector('textarea[aria-label=\"Content\"]');"
               "text.value = 'Use spaces.\\n';"
               "text.dispatchEvent(new Event('input'));");
    ASSERT_EQ(window.run("sync", click, {"Save"}), true);
    EXPECT_EQ(window.run("async", text_shown, {"Saved."}), true);

    const json imported = window.run(
        "async",
        "const [directory, path, done] = arguments;"
        "const api = window.__corvandel;"
        "(async () => {"
        "  await api.invoke('set_workspace_root', { path });"
        "  const review = await api.invoke('review_skill_import', { directory });"
        "  await api.invoke('set_workspace_root', { path });"
        "  return api.invoke('import_skill_bundle', { directory, provider: 'claude', scope: 'project', fingerprint: review.fingerprint });"
        "})().then(done, (error) => done(`failed: ${error}`));",
        {bundle.string(), home.project.string()});
    EXPECT_EQ(imported, (home.project / ".claude/skills/lint/SKILL.md").string());
    // Saving reads the list again: while it does, the button says
    // "Refreshing…".
    EXPECT_EQ(window.run("async", button_shown, {"Refresh"}), true);
    ASSERT_EQ(window.run("sync", click, {"Refresh"}), true);
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.skills-item .list-row-title button')]"
                                           ".some((b) => b.textContent === 'lint')")),
              true);
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("skills-catalog.png");
    window.quit();
  }
  EXPECT_EQ(corvandel::testing::read_file(home.project / "AGENTS.md"), "Use spaces.\n");
  EXPECT_EQ(corvandel::testing::read_file(home.project / ".claude/skills/lint/run.sh"), "#!/bin/sh\n");
}

// A chat with the fake OpenCode started from Home, its first turn answered.
void say_hello_from_home(Window& window) {
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('[data-home] [data-new-chat=opencode]') !== null")), true);
  window.click("[data-new-chat=opencode]");
  EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-pane textarea[aria-label=Message]') !== null")), true);
  window.run("sync",
             "const field = document.querySelector('.chat-pane textarea[aria-label=Message]');"
             "field.value = 'Say hello';"
             "field.dispatchEvent(new Event('input', { bubbles: true }));"
             "document.querySelector('.chat-pane .chat-composer').requestSubmit();");
  EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.chat-item.text')]"
                                         ".some((item) => item.textContent === 'hello from opencode')"
                                         " && document.querySelector('.chat-item.running') === null")),
            true);
}

// Home starts a chat with an installed (fake) agent, and every settings
// category of advanced mode opens without an error in the page's console.
// OpenCode's own check cannot tell whether it is signed in (saved
// credentials, unverified); once it answered, Home, Settings › Agents and
// the Agents view all say it is signed in, by its name, even after
// Settings read the agents again.
TEST(DesktopWindow, HomeStartsAChatAndEverySettingsCategoryOpensCleanly) {
  WindowHome home;
  corvandel::testing::write_file(home.temp / "data" / "opencode" / "auth.json", R"({"openai": {"type": "api"}})");
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  const std::string titled = wait_for("document.querySelector('.settings-content h2')?.textContent === args[0]");
  // OpenCode's row in a view once the view has checked the agents.
  const std::string opencode_checked = wait_for(
      "document.querySelector(`${args[0]} [data-agent=opencode] .badge`) !== null"
      " && ![...document.querySelectorAll('button')].some((b) => b.textContent === 'Checking…')");
  const std::string opencode_badge = "return document.querySelector(`${arguments[0]} [data-agent=opencode] .badge`).textContent;";
  {
    Window window(home, {{"PATH", fakes}, {"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
    ASSERT_TRUE(window.open());
    window.run("sync",
               "localStorage.setItem('corvandel.simple.settings',"
               "  JSON.stringify({ advancedMode: true, launch: 'home', views: { agents: true } }));");
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    window.run("sync",
               "window.__consoleErrors = [];"
               "const log = console.error.bind(console);"
               "console.error = (...args) => { window.__consoleErrors.push(args.map(String).join(' ')); log(...args); };"
               "window.addEventListener('error', (event) => window.__consoleErrors.push(String(event.message)));"
               "window.addEventListener('unhandledrejection', (event) => window.__consoleErrors.push(String(event.reason)));");

    say_hello_from_home(window);

    window.run("sync", "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Settings').click();");
    // Settings › Agents, Home and the Agents view show the one agent list.
    const std::pair<const char*, const char*> views[] = {{".settings-nav [data-category=agents]", ".settings-content"},
                                                         {"[data-view=home]", "[data-home]"},
                                                         {"[data-view=agents]", ".dot-agents"}};
    for (const auto& [entry, view] : views) {
      window.click(entry);
      ASSERT_EQ(window.run("async", opencode_checked, {view}), true) << view;
      EXPECT_EQ(window.run("sync", opencode_badge, {view}), "Signed in") << view;
    }
    EXPECT_EQ(window.run("sync", "return document.querySelector('.dot-agents [data-agent=opencode] td')?.textContent;"), "OpenCode");
    window.click("[data-view=home]");
    EXPECT_EQ(window.run("sync", "return document.querySelector('[data-home] .home-chats .list-row-meta')?.textContent.split(' · ')[0];"),
              "OpenCode");

    window.run("sync", "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Settings').click();");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.settings-nav [data-category]') !== null")), true);
    const json categories = window.run(
        "sync", "return [...document.querySelectorAll('.settings-nav [data-category]')].map((b) => [b.dataset.category, b.textContent]);");
    ASSERT_GE(categories.size(), 10u) << categories.dump();
    // A setting's text field shows its whole value; a line of text keeps
    // its distance from a section's heading.
    const std::string cut_fields =
        "return [...document.querySelectorAll('.settings-content .setting input[type=text]')]"
        ".filter((field) => field.offsetParent !== null && field.scrollWidth > field.clientWidth + 1)"
        ".map((field) => field.getAttribute('aria-label'));";
    const std::string routing_file_gap = R"(
      const file = [...document.querySelectorAll('.settings-content .hint')].find((hint) => hint.textContent.startsWith('Saved in'));
      const box = file.getBoundingClientRect();
      return Math.min(...[...document.querySelectorAll('.settings-content .section-title')].map((title) => {
        const heading = title.getBoundingClientRect();
        return Math.max(heading.top - box.bottom, box.top - heading.bottom);
      }));
    )";
    for (const json& category : categories) {
      const std::string id = category[0].get<std::string>();
      window.run("sync", "document.querySelector(`.settings-nav [data-category=\"${arguments[0]}\"]`).click();", {id});
      EXPECT_EQ(window.run("async", titled, {category[1]}), true) << id;
      EXPECT_EQ(window.run("sync", cut_fields), json::array()) << id;
      if (id == "model-routing") {
        ASSERT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.settings-content .hint')].some((hint) => hint.textContent.startsWith('Saved in'))")),
                  true);
        const json gap = window.run("sync", routing_file_gap);
        ASSERT_TRUE(gap.is_number()) << gap.dump();
        EXPECT_GE(gap.get<double>(), 8);
      }
    }
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_EQ(window.run("sync", "return window.__consoleErrors;"), json::array());
    window.quit();
  }
}

// A 900 x 600 window with a chat and the terminal open: the sidebar keeps
// its icons, the chat's column keeps its least width, its composer stays in
// the window and no control of its header is narrower than its own text.
// With a second pane the terminal stands as a tab, both panes keep their
// header, composer and a readable transcript, the tab opens the terminal
// over them with its buttons in sight, and the sidebar's icons open its
// projects and chats.
TEST(DesktopWindow, NarrowWindowKeepsTheChatWholeBesideTheTerminal) {
  WindowHome home;
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  {
    Window window(home, {{"PATH", fakes}});
    ASSERT_TRUE(window.open());
    window.run("sync",
               "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true, launch: 'home' }));"
               "localStorage.setItem('corvandel.simple.terminal', JSON.stringify({ webgl: false }));");
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    auto resized = window.command("POST", "/window/rect", json{{"width", 900}, {"height", 600}});
    ASSERT_TRUE(resized && resized->status == 200) << (resized ? resized->body.dump() : "no reply");
    say_hello_from_home(window);
    window.run("sync", kChord, {"j"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.terminal-tab') !== null")), true);
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");

    // A control is whole when its text and its padding fit in it: a
    // field's placeholder, a choice's chosen option, a button's label.
    json shown = window.run("sync", R"(
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const canvas = document.createElement('canvas').getContext('2d');
      const needed = (control) => {
        if (control.tagName === 'BUTTON') return control.scrollWidth;
        const style = getComputedStyle(control);
        canvas.font = style.font;
        const text = control.tagName === 'SELECT' ? control.selectedOptions[0]?.textContent ?? '' : control.value || control.placeholder;
        return canvas.measureText(text).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      };
      const controls = [...document.querySelectorAll('.chat-pane .chat-tools > *')].filter((control) => control.offsetParent !== null);
      const clipped = controls.filter((control) => control.clientWidth + 1 < needed(control));
      const composer = box('.chat-pane .chat-composer');
      return {
        width: window.innerWidth,
        sidebar: document.querySelector('.app').dataset.sidebar,
        panes: box('.panes').width,
        composer: composer.height > 0 && composer.bottom <= window.innerHeight,
        clipped: clipped.map((control) => control.getAttribute('aria-label')),
      };
    )");
    EXPECT_LE(shown["width"].get<double>(), 900) << shown.dump();
    EXPECT_EQ(shown["sidebar"], "icons") << shown.dump();
    EXPECT_GE(shown["panes"].get<double>(), 480) << shown.dump();
    EXPECT_EQ(shown["composer"], true) << shown.dump();
    EXPECT_EQ(shown["clipped"], json::array()) << shown.dump();
    window.screenshot("narrow-window.png");

    // A second pane beside it, with a chat of its own: the terminal's dock
    // gives way to a tab, and each pane keeps its header, its composer and
    // a readable transcript.
    window.run("sync", kChord, {"\\"});
    window.click(".chat-pane:nth-child(2) .chat-empty button");
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.chat-pane .chat-composer').length === 2")), true);
    window.run("async", kDrawn);
    const json panes = window.run("sync", std::string(kInSight) + R"(
      return {
        dock: document.querySelector('.app').dataset.dock,
        panes: [...document.querySelectorAll('.chat-pane')].map((pane) => ({
          header: inSight(pane.querySelector('.chat-header')),
          composer: inSight(pane.querySelector('.chat-composer')),
          transcript: inSight(pane.querySelector('.chat-body')),
          readable: pane.querySelector('.chat-body').getBoundingClientRect().height >= 100,
        })),
      };
    )");
    const json whole = {{"header", true}, {"composer", true}, {"transcript", true}, {"readable", true}};
    EXPECT_EQ(panes, (json{{"dock", "tab"}, {"panes", {whole, whole}}})) << panes.dump();
    window.screenshot("narrow-window-two-panes.png");

    // The tab opens the terminal over the panes, its tab bar whole.
    window.click(".dock-tab");
    window.run("async", kDrawn);
    EXPECT_EQ(window.run("sync", std::string(kInSight) + R"(
      const bar = document.querySelector('.terminal-panel');
      return ['New shell', 'Close terminal'].filter((name) => !inSight(bar.querySelector(`[aria-label="${name}"]`)));
    )"),
              json::array());
    window.screenshot("narrow-window-terminal-over-the-panes.png");

    // The sidebar's icons open its projects and chats over the panes, its
    // lists scrolling in it; a chat chosen there opens and the sidebar
    // folds back.
    const std::string lists_in_sight = std::string(kInSight) + R"(
      return ['.sidebar-projects .sidebar-head', '.sidebar-chat'].filter((part) => {
        const element = document.querySelector(part);
        element?.scrollIntoView({ block: 'nearest' });
        return inSight(element);
      });
    )";
    EXPECT_EQ(window.run("sync", lists_in_sight), json::array());
    window.click("[aria-label='Toggle sidebar']");
    window.run("async", kDrawn);
    window.screenshot("narrow-window-sidebar.png");
    EXPECT_EQ(window.run("sync", lists_in_sight), (json{".sidebar-projects .sidebar-head", ".sidebar-chat"}));
    window.click(".sidebar-chat");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.app').dataset.peek === ''")), true);
    window.quit();
  }
}

// Two chat panes beside the dock, in three window sizes: each pane's
// settings stand in one row under its title, what has no room there in
// the row's menu, and the transcript keeps most of the pane; the
// terminal's "New shell" and "Close terminal" stay in sight beside three
// tabs, over the panes where the dock is a tab. An answer's three-line
// code block drawn in a half-width pane scrolls sideways only. Beside an
// open file, the Files toolbar keeps one row and its menu holds what has
// no room in it.
TEST(DesktopWindow, NarrowPanesFoldTheirToolbarsAndKeepTheTerminalsButtonsInSight) {
  WindowHome home;
  // The fake OpenCode answers with Markdown that ends in a code block.
  corvandel::testing::write_file(home.project / "scenario", "answer\n");
  corvandel::testing::write_file(home.project / "README.md", "# Acme shop\n");
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  {
    // The engine lists the project, where the chats and the Files panel work.
    Window window(home, {{"PATH", fakes}, {"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
    ASSERT_TRUE(window.open());
    // The dock a little narrower than it starts: the tabs' titles here
    // ("sh · project") are shorter than a user's shell and project make.
    window.run("sync",
               "localStorage.setItem('corvandel.simple.settings', JSON.stringify({ advancedMode: true, launch: 'home' }));"
               "localStorage.setItem('corvandel.simple.view', JSON.stringify({ sidebar: true, dock: 'terminal', dockWidth: 400 }));"
               "localStorage.setItem('corvandel.simple.terminal', JSON.stringify({ webgl: false }));");
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    const auto resize = [&](int width, int height) {
      auto resized = window.command("POST", "/window/rect", json{{"width", width}, {"height", height}});
      ASSERT_TRUE(resized && resized->status == 200) << (resized ? resized->body.dump() : "no reply");
      window.run("async", kDrawn);
    };
    resize(1440, 900);

    // A chat in each of two panes; the first one's answer arrives in its
    // half of the window.
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('[data-home] [data-new-chat=opencode]') !== null"
                                           " && document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null")),
              true);
    window.click("[data-new-chat=opencode]");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-pane textarea[aria-label=Message]') !== null")), true);
    window.run("sync", kChord, {"\\"});
    window.click(".chat-pane:nth-child(2) .chat-empty button");
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.chat-pane .chat-composer').length === 2")), true);
    window.run("sync",
               "const field = document.querySelector('.chat-pane textarea[aria-label=Message]');"
               "field.value = 'Add a cart page';"
               "field.dispatchEvent(new Event('input', { bubbles: true }));"
               "document.querySelector('.chat-pane .chat-composer').requestSubmit();");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-item.text pre span') !== null"
                                           " && document.querySelector('.chat-item.running') === null")),
              true);
    window.run("async", kDrawn);
    EXPECT_EQ(window.run("sync", R"(
      const block = document.querySelector('.chat-item.text pre');
      return { sideways: block.scrollWidth > block.clientWidth,
               downwards: block.scrollHeight > block.clientHeight || block.offsetWidth > block.clientWidth };
    )"),
              (json{{"sideways", true}, {"downwards", false}}));

    // Three terminal tabs in the dock.
    window.run("sync", kChord, {"j"});
    for (int tabs = 1; tabs <= 3; ++tabs) {
      if (tabs > 1) window.click("[aria-label='New shell']");
      EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.terminal-tab').length === args[0]"
                                             " && document.querySelector('.terminal-status') === null"),
                           {tabs}),
                true);
    }

    const std::string panes = std::string(kInSight) + R"(
      return [...document.querySelectorAll('.chat-pane')].map((pane) => {
        const box = (part) => pane.querySelector(part).getBoundingClientRect();
        const shown = [...pane.querySelector('.chat-tools').children].filter((part) => part.offsetParent !== null && !part.matches('.folding-menu'));
        const more = pane.querySelector('.chat-tools .folding-more');
        if (more?.offsetParent) more.click();
        const settings = ['Agent', 'Mode', 'Model', 'Project folder'].filter((name) => inSight(pane.querySelector(`[aria-label="${name}"]`)));
        if (more?.offsetParent) more.click();
        return {
          rows: new Set(shown.map((part) => Math.round(part.getBoundingClientRect().top))).size,
          settings: settings.length,
          transcript: box('.chat-body').height >= 2 * box('.chat-header').height,
        };
      });
    )";
    const std::string terminal_in_sight = std::string(kInSight) + R"(
      const bar = document.querySelector('.terminal-panel');
      return ['[aria-label="New shell"]', '[aria-label="Close terminal"]', '[role=tab][aria-selected=true]']
        .filter((part) => !inSight(bar.querySelector(part)));
    )";
    const json whole = {{"rows", 1}, {"settings", 4}, {"transcript", true}};
    for (const auto& [width, height] : {std::pair{1440, 900}, std::pair{1024, 640}, std::pair{900, 600}}) {
      resize(width, height);
      EXPECT_EQ(window.run("sync", panes), (json{whole, whole})) << width << " x " << height;
      if (window.run("sync", "return document.querySelector('.app').dataset.dock;") == "tab") {
        window.click(".dock-tab");
        window.run("async", kDrawn);
      }
      EXPECT_EQ(window.run("sync", terminal_in_sight), json::array()) << width << " x " << height;
      if (width == 1024) window.screenshot("narrow-panes-beside-the-terminal.png");
    }

    // The Files panel with a file open, in the dock beside the panes.
    resize(1440, 900);
    window.click("[aria-label='Toggle files']");
    EXPECT_EQ(window.run("async", wait_for("[...document.querySelectorAll('.files-entry-name')].some((entry) => entry.textContent === 'README.md')")),
              true);
    window.run("sync", "[...document.querySelectorAll('.files-entry-name')].find((entry) => entry.textContent === 'README.md').click();");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.files-editing') !== null")), true);
    window.run("async", kDrawn);
    EXPECT_EQ(window.run("sync", std::string(kInSight) + R"(
      const column = document.querySelector('.files-column');
      const bar = column.querySelector('.toolbar');
      const named = (name) => [...column.querySelectorAll('button, [role=group]')].find((part) => part.textContent === name || part.getAttribute('aria-label') === name);
      const top = bar.getBoundingClientRect().top;
      const line = (part) => part.getBoundingClientRect().top - top < part.getBoundingClientRect().height;
      const names = ['Files or search', 'Open file… (cmd-p)', 'New folder', 'Refresh'];
      const inRow = names.filter((name) => inSight(named(name)) && line(named(name)));
      bar.querySelector('.folding-more')?.click();
      const menu = column.querySelector('.folding-menu');
      const folded = names.filter((name) => menu !== null && menu.contains(named(name)) && inSight(named(name)));
      return names.filter((name) => !inRow.includes(name) && !folded.includes(name));
    )"),
              json::array());
    window.screenshot("files-toolbar-menu.png");
    window.quit();
  }
}

// The rest of the window in one flow, across restarts: the settings
// categories reachable, a preference kept, Model routing refusing a bad
// model with the configuration's own message before saving a good one, a
// saved chat deleted after its confirmation, and a handoff an agent asks
// for through the control socket opening the target's chat in the window.
TEST(DesktopWindow, SettingsPreferencesDeletedChatsAndHandoffsOutliveARestart) {
  WindowHome home;
  corvandel::testing::GitRepo::init(home.project);
  const char* path = std::getenv("PATH");
  const std::string fakes = std::string(CORVANDEL_CHAT_FAKES) + ":" + (path ? path : "/usr/bin:/bin");
  const fs::path user_config = home.corvandel_home() / "config.toml";
  const std::string click =
      "const [text] = arguments; [...document.querySelectorAll('button')].find((b) => b.textContent === text).click();";
  const std::string button_shown = wait_for("[...document.querySelectorAll('button')].some((b) => b.textContent === args[0])");
  // A category by its name in the settings' own list: a view of the same
  // name ("Agents") has a button in the sidebar too.
  const std::string click_category =
      "const [text] = arguments; [...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === text).click();";
  const std::string category_shown =
      wait_for("[...document.querySelectorAll('.settings-nav button')].some((b) => b.textContent === args[0])");
  const std::string titled = wait_for("document.querySelector('.settings-content h2')?.textContent === args[0]");
  const std::string chat_titles = "return [...document.querySelectorAll('.sidebar-chat')].map((b) => b.textContent);";
  const std::string handoff_title = "Continued from opencode via handoff";
  {
    Window window(home, {{"PATH", fakes}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(in_advanced_mode(window));
    auto agent_connection = connected_agent(window, home);
    corvandel::testing::ControlClient& agent = *agent_connection;
    ASSERT_TRUE(agent.connected());

    EXPECT_EQ(window.run("async", button_shown, {"Settings"}), true);
    window.run("sync", click, {"Settings"});
    for (const char* category : {"Agents", "GitHub", "Model routing", "General"}) {
      ASSERT_EQ(window.run("async", category_shown, {category}), true) << category;
      window.run("sync", click_category, {category});
      EXPECT_EQ(window.run("async", titled, {category}), true) << category;
    }
    window.run("sync", click, {"Last chat"});
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.segmented [aria-pressed=\"true\"]')?.textContent === 'Last chat'")),
              true);

    window.run("sync", click_category, {"Model routing"});
    const std::string field = "document.querySelector('[data-routing=\"routing.claude.cheap\"]')";
    EXPECT_EQ(window.run("async", wait_for(field + " !== null")), true);
    const std::string type_model = "const [text] = arguments; const input = " + field +
                                   "; input.value = text; input.dispatchEvent(new Event('change'));";
    const std::string save = "[...document.querySelectorAll('.settings-content button')].find((b) => b.textContent === 'Save').click();";
    window.run("sync", type_model, {"-bad"});
    window.run("sync", save);
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.settings-content [role=alert]') !== null")), true);
    const json refusal = window.run("sync", "return document.querySelector('.settings-content [role=alert]').textContent;");
    EXPECT_NE(refusal.get<std::string>().find("`routing.claude.cheap` must be a model id"), std::string::npos) << refusal;
    EXPECT_FALSE(fs::exists(user_config));
    window.run("sync", type_model, {"claude-haiku-9"});
    window.run("sync", save);
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.settings-content')?.textContent.includes('Saved.')")), true);
    EXPECT_NE(corvandel::testing::read_file(user_config).find("cheap = \"claude-haiku-9\""), std::string::npos)
        << corvandel::testing::read_file(user_config);
    window.click(".settings-header button");

    const std::string kept = open_started_chat(window, agent, home, "opencode", "Refactor the parser");
    ASSERT_FALSE(kept.empty());
    json other = agent.call(2, "send_prompt", {{"project", home.project.string()}, {"agent", "opencode"}, {"prompt", "Throw me away"}});
    ASSERT_TRUE(other["result"]["chatId"].is_string()) << other.dump();
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.sidebar-chat').length === 2"
                                           " && document.querySelector('.sidebar-chat.running') === null")),
              true);
    window.run("sync",
               "const rows = [...document.querySelectorAll('.sidebar-chat-row')];"
               "rows.find((row) => row.textContent.includes('Throw me away')).querySelector('[data-chat-delete=ask]').click();");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('[data-chat-delete=confirm]') !== null")), true);
    window.click("[data-chat-delete=confirm]");
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.sidebar-chat').length === 1")), true);
    EXPECT_FALSE(fs::exists(home.temp / "data" / "dev.corvandel.terminal" / "chats" / (other["result"]["chatId"].get<std::string>() + ".json")));

    // The source chat leaves the pane: the target's chat then opens in it.
    window.click(".sidebar-chats-head button");
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-pane .chat-title')?.textContent === 'New chat'")), true);
    auto handed = std::async(std::launch::async, [&] {
      corvandel::testing::ControlClient caller(home.corvandel_home() / "control.sock");
      EXPECT_EQ(caller.hello(corvandel::testing::control_token(home.corvandel_home())), R"({"kind":"ok"})");
      return caller.call(3, "handoff", {{"chat_id", kept}, {"target_agent", "claude"}, {"note", "Keep the public API"}});
    });
    const json answer = handed.get();
    ASSERT_TRUE(answer["result"]["chat_id"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["result"]["handoff_path"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["result"]["redactions"].is_object()) << answer.dump();
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-pane .chat-title')?.textContent === args[0]"
                                           " && document.querySelector('.chat-item.handoff summary')?.textContent === 'Handed off from OpenCode'"
                                           " && document.querySelector('.chat-item.running') === null"),
                         {handoff_title}),
              true);
    window.run("async", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    window.screenshot("handoff-through-the-window.png");

    // The page starts again: with the launch preference kept, the chat
    // updated last opens by itself. (Under automation the web view keeps
    // its storage in memory, so the preference lives as long as the
    // program.)
    ASSERT_TRUE(window.command("POST", "/refresh", json::object()));
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    EXPECT_EQ(window.run("async", wait_for("document.querySelector('.chat-pane .chat-title')?.textContent === args[0]"),
                         {handoff_title}),
              true);
    window.quit();
  }
  {
    // The program starts again: the deleted chat stays gone.
    Window window(home, {{"PATH", fakes}});
    ASSERT_TRUE(window.open());
    ASSERT_TRUE(window.command("POST", "/timeouts", json{{"script", nullptr}}));
    EXPECT_EQ(window.run("async", wait_for("document.querySelectorAll('.sidebar-chat').length === 2")), true);
    const json titles = window.run("sync", chat_titles);
    EXPECT_EQ(titles, (json{handoff_title, "Refactor the parser"})) << titles.dump();
    window.quit();
  }
}
