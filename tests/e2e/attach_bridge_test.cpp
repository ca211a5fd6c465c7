// The real daemon, started on demand by the client, and the real attach
// bridge ("--corvandel-attach") running in a pseudo-terminal as a tab's
// would: replay, keystrokes with their echo, the tab's size, the exit
// notice, and the terminal mode left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "core/terminal/daemon/client.h"
#include "core/terminal/terminal/pty_process.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDesktop = CORVANDEL_DESKTOP_BINARY;

// A bridge in a pseudo-terminal of 100 x 30, and everything it showed.
struct Tab {
  terminal::PtyProcess process;
  // The daemon holds the terminal too, so its output ends with the bridge.
  terminal::ProgramOutputReader reader;
  std::string screen;

  static Tab open(const std::string& session_id, const fs::path& cwd) {
    auto command = terminal::PtyCommand::program(kDesktop, {"--corvandel-attach", session_id});
    auto spawned = terminal::PtyProcess::spawn(std::move(command), cwd, 100, 30);
    EXPECT_TRUE(spawned) << spawned.error().full_message();
    auto child = spawned->first.child;
    return Tab{std::move(spawned->first), terminal::ProgramOutputReader(std::move(spawned->second), child), {}};
  }

  // Reads until the screen holds `text`; false once the bridge has ended
  // without showing it.
  bool wait_for(const std::string& text) {
    while (screen.find(text) == std::string::npos) {
      if (!read_more()) return false;
    }
    return true;
  }
  // The line shown after `text`, so that a wrong one fails at once.
  std::optional<std::string> line_after(const std::string& text) {
    if (!wait_for(text)) return std::nullopt;
    std::size_t start = screen.find(text) + text.size();
    while (screen.find("\r\n", start) == std::string::npos) {
      if (!read_more()) return std::nullopt;
    }
    return screen.substr(start, screen.find("\r\n", start) - start);
  }
  bool read_more() {
    std::array<char, 4096> buffer;
    auto n = reader.read(buffer);
    if (!n || *n == 0) return false;
    screen.append(buffer.data(), *n);
    return true;
  }
  void type(std::string_view keys) { ASSERT_TRUE(process.writer.write_all(keys)); }
  termios mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(*process.master.raw_fd(), &t), 0);  // the slave's mode on Linux
    return t;
  }
  // The names of the bridge's threads.
  std::multiset<std::string> thread_names() const {
    std::multiset<std::string> names;
    auto pid = process.child->process_id();
    if (!pid) return names;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(*pid) / "task")) {
      std::string name = corvandel::testing::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.insert(name);
    }
    return names;
  }
  // The bridge's exit status, once it has ended.
  std::optional<std::uint32_t> exit_code() {
    auto code = process.child->wait();
    if (!code) return std::nullopt;
    return *code;
  }
};

struct AttachBridge : ::testing::Test {
  corvandel::testing::TempDir home;
  corvandel::testing::ScopedEnv home_env{"CORVANDEL_HOME", home.path().native()};
  corvandel::testing::ScopedEnv user_home_env{"HOME", home.path().native()};
  corvandel::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", home.path().native()};
  DaemonPaths paths = DaemonPaths::in_dir(home.path() / "daemon");

  void SetUp() override {
    // On a machine too busy for the client's start limit, the daemon started
    // first still comes up; a later start finds it running and reuses it.
    auto started = client::ensure_running(paths, kDesktop, {"--corvandel-daemon"});
    for (int tries = 1; !started && tries < 12 && started.error().full_message().starts_with("daemon did not start");
         ++tries) {
      started = client::ensure_running(paths, kDesktop, {"--corvandel-daemon"});
    }
    ASSERT_TRUE(started) << started.error().full_message();
    EXPECT_TRUE(*started);
    auto again = client::ensure_running(paths, kDesktop, {"--corvandel-daemon"});
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "a running daemon is reused";
  }

  void TearDown() override {
    const std::string pid = corvandel::testing::read_file(paths.pid);
    ASSERT_FALSE(pid.empty()) << "no daemon came up";
    int daemon = std::stoi(pid);
    auto client = Client::connect(paths);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->expect_ok(protocol::Request::Shutdown{}));
    corvandel::testing::wait_until_dead(daemon);
    EXPECT_FALSE(fs::exists(paths.socket));
  }

  std::string create(const std::string& script) {
    auto client = Client::connect(paths);
    EXPECT_TRUE(client);
    SessionSpec session_spec;
    session_spec.cwd = home.path();
    session_spec.cols = 80;
    session_spec.rows = 24;
    session_spec.fresh = true;
    PreparedSessionLaunch launch;
    launch.argv = {"/bin/sh", "-c", script};
    auto info = client->create_prepared(session_spec, launch);
    EXPECT_TRUE(info) << info.error().full_message();
    return info ? info->id : std::string();
  }

  bool ended(const std::string& id) {
    auto client = Client::connect(paths);
    auto sessions = client ? client->list() : fail("no client");
    if (!sessions) return false;
    for (const auto& session : *sessions) {
      if (session.id == id && !session.state.is_live()) return true;
    }
    return false;
  }
};

TEST_F(AttachBridge, RelaysOutputKeystrokesAndSizeUntilTheSessionExits) {
  // The program reads its line once the tab's size has reached it.
  std::string id = create(
      "printf 'ready\\n'; until [ \"$(stty size)\" = '30 100' ]; do sleep 0.05; done; IFS= read -r line; "
      "stty size; exec cat");
  Tab tab = Tab::open(id, home.path());

  ASSERT_TRUE(tab.wait_for("ready\r\n")) << tab.screen;
  EXPECT_EQ(tab.mode().c_lflag & (ECHO | ICANON), 0u) << "the tab's terminal is raw while attached";
  EXPECT_EQ(tab.thread_names().count("corvandel-input"), 0u) << "the daemon reads the keys from the tab itself";

  tab.type("hello\r");
  ASSERT_EQ(tab.line_after("hello\r\n"), "30 100") << tab.screen;
  tab.type("again\r");
  ASSERT_TRUE(tab.wait_for("again\r\nagain\r\n")) << tab.screen;
  tab.type("\x04");
  ASSERT_TRUE(tab.wait_for("\r\n[corvandel] session exited (0)\r\n")) << tab.screen;
  EXPECT_EQ(tab.exit_code(), 0u);
  EXPECT_NE(tab.mode().c_lflag & ECHO, 0u) << "the mode is back after the bridge";
}

TEST_F(AttachBridge, EndedSessionShowsItsOutputAndExitCode) {
  std::string id = create("printf 'all done\\n'; exit 7");
  corvandel::testing::wait_until([&] { return ended(id); });
  Tab tab = Tab::open(id, home.path());
  ASSERT_TRUE(tab.wait_for("[corvandel] session exited (7)\r\n")) << tab.screen;
  EXPECT_NE(tab.screen.find("all done\r\n"), std::string::npos) << tab.screen;
  EXPECT_EQ(tab.exit_code(), 0u);
}

TEST_F(AttachBridge, SignalEndingTheBridgeRestoresTheTerminalAndLeavesTheSession) {
  std::string id = create("printf 'ready\\n'; exec cat");
  Tab tab = Tab::open(id, home.path());
  ASSERT_TRUE(tab.wait_for("ready\r\n")) << tab.screen;
  ASSERT_EQ(tab.mode().c_lflag & ECHO, 0u);

  auto pid = tab.process.child->process_id();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
  EXPECT_EQ(tab.exit_code(), 128u + SIGTERM);
  EXPECT_NE(tab.mode().c_lflag & ECHO, 0u);

  // The session lives on: a second tab picks it up with its replay.
  Tab again = Tab::open(id, home.path());
  ASSERT_TRUE(again.wait_for("ready\r\n")) << again.screen;
  again.type("\x04");
  ASSERT_TRUE(again.wait_for("session exited (0)")) << again.screen;
}

// The daemon writes into the tab's terminal itself, so a bridge whose
// daemon dies cannot know what reached the tab: it attaches to the next
// daemon where the session is then, showing nothing twice.
TEST_F(AttachBridge, DaemonKilledUnderATabIsFollowedByTheNextOne) {
  std::string id = create("printf 'ready\\n'; exec cat");
  Tab tab = Tab::open(id, home.path());
  ASSERT_TRUE(tab.wait_for("ready\r\n")) << tab.screen;
  tab.type("hello\r");
  ASSERT_TRUE(tab.wait_for("hello\r\nhello\r\n")) << tab.screen;

  int daemon = std::stoi(corvandel::testing::read_file(paths.pid));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  corvandel::testing::wait_until_dead(daemon);
  auto started = client::ensure_running(paths, kDesktop, {"--corvandel-daemon"});
  ASSERT_TRUE(started) << started.error().full_message();

  // The session's program ended with its daemon's terminal.
  ASSERT_TRUE(tab.wait_for("\r\n[corvandel] session exited (unknown)\r\n")) << tab.screen;
  EXPECT_EQ(tab.exit_code(), 0u);
  EXPECT_EQ(tab.screen.find("ready"), tab.screen.rfind("ready")) << tab.screen;
}

TEST_F(AttachBridge, UnknownSessionFailsAfterItsRetries) {
  auto start = std::chrono::steady_clock::now();
  Tab tab = Tab::open("no-such-session", home.path());
  EXPECT_EQ(tab.exit_code(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace corvandel::daemon
