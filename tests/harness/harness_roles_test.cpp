// The command harness as the worker roles: what the desktop's commands start
// from the running executable (the terminal daemon, attach bridges) must
// work when that executable is the harness, or the one --roles-from names.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "core/base/util/uuid.h"
#include "tests/core/terminal/daemon/server_peer.h"
#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::CommandHarness;
using corvandel::testing::DaemonPeer;
using corvandel::testing::decoded;
using corvandel::testing::shell_script_request;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using corvandel::testing::wait_until_dead;
using nlohmann::json;

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A daemon role of the harness, shut down over its socket when the test
// has not done so.
class HarnessDaemon {
 public:
  HarnessDaemon(const TempDir& home, const std::string& corvandel_home, const fs::path& cwd) {
    util::Command command(CORVANDEL_HARNESS_BINARY);
    command.arg("--corvandel-daemon")
        .current_dir(cwd)
        .env("HOME", home.path().string())
        .env("XDG_DATA_HOME", (home / "data").string())
        .env("XDG_STATE_HOME", (home / "state").string())
        .env("CORVANDEL_HOME", corvandel_home)
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Null);
    auto child = util::spawn(command);
    EXPECT_TRUE(child) << child.error().full_message();
    if (child) child_ = std::move(*child);
  }
  HarnessDaemon(const HarnessDaemon&) = delete;
  HarnessDaemon& operator=(const HarnessDaemon&) = delete;

  ~HarnessDaemon() {
    if (!child_.status()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }

  // Waits until a hello over the socket in `daemon_dir` is answered.
  DaemonPeer serving_in(const fs::path& daemon_dir) {
    std::optional<DaemonPeer> peer;
    wait_until([&] {
      std::ifstream token(daemon_dir / "daemon.token");
      std::string text(std::istreambuf_iterator<char>(token), {});
      peer = DaemonPeer::hello(daemon_dir / "daemon.sock", trimmed(text));
      return peer.has_value();
    });
    return std::move(*peer);
  }

  // Asks the daemon to stop and answers its exit code.
  int shut_down(DaemonPeer& peer) {
    peer.send({{"type", "shutdown"}});
    EXPECT_EQ(peer.next(), (json{{"type", "ok"}}));
    auto status = child_.wait();
    return status ? util::exit_code(*status) : -1;
  }

 private:
  util::Child child_;
};

// Output of the session, replayed and live, until `text` has shown.
std::string attached_output_until(DaemonPeer& peer, const std::string& id, const std::string& text) {
  peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
  std::string shown;
  while (shown.find(text) == std::string::npos) {
    auto message = peer.next();
    if (!message) {
      ADD_FAILURE() << "the stream ended before " << text << ": " << shown;
      break;
    }
    if (message->at("type") == "output") shown += decoded(*message);
  }
  return shown;
}

// Starts a shell session in `cwd` running `script`; answers its id.
std::string run_in(DaemonPeer& peer, const fs::path& cwd, const std::string& script) {
  peer.send(shell_script_request(cwd, script, 200));
  auto reply = peer.next();
  EXPECT_TRUE(reply && reply->at("type") == "created") << (reply ? reply->dump() : "no reply");
  return reply ? reply->at("session").value("id", "") : "";
}

TEST(HarnessWorkerRoles, TheDaemonRoleServesOnItsSocket) {
  TempDir home;
  HarnessDaemon daemon(home, (home / "h").string(), home.path());
  DaemonPeer peer = daemon.serving_in(home / "h" / "daemon");
  EXPECT_EQ(daemon.shut_down(peer), 0);
}

// A home that depends on the folder a process starts in is pinned by the
// first one: the daemon, started in one folder, serves there, and a child
// it starts in another folder gets the same absolute home and finds the
// daemon in it.
TEST(HarnessWorkerRoles, ARelativeHomeIsPinnedAtEntryAndHandedDown) {
  struct Case {
    std::string value;
    std::string handed_down;  // "<start>" and "<home>" stand for the folders
    std::string home;
  };
  const Case cases[] = {
      {"h", "<start>/h", "<start>/h"},
      {"./h/", "<start>/./h/", "<start>/h"},
      {"", "<start>", "<start>"},
      {"~other/h", "<start>/~other/h", "<start>/~other/h"},
      {"~/h", "~/h", "<home>/h"},
  };
  // The child expands "~/" as the Corvandel home's readers do.
  const std::string script =
      "h=$CORVANDEL_HOME; case $h in '~/'*) h=$HOME/${h#??};; esac; printf 'home=%s;' \"$CORVANDEL_HOME\"; "
      "test -S \"$h/daemon/daemon.sock\" && printf 'found;'; printf 'end;'";
  for (const Case& c : cases) {
    SCOPED_TRACE("CORVANDEL_HOME=\"" + c.value + "\"");
    TempDir home;
    const fs::path start = home / "start";
    fs::create_directories(start);
    fs::create_directories(home / "elsewhere");
    auto place = [&](std::string text) {
      for (auto [mark, folder] : {std::pair{"<start>", start}, std::pair{"<home>", home.path()}}) {
        if (text.starts_with(mark)) text = folder.string() + text.substr(std::string(mark).size());
      }
      return text;
    };
    // The folder above a Corvandel home exists; the home may be made.
    fs::create_directories(fs::path(place(c.home)).parent_path());
    HarnessDaemon daemon(home, c.value, start);
    DaemonPeer peer = daemon.serving_in(fs::path(place(c.home)) / "daemon");
    const std::string id = run_in(peer, home / "elsewhere", script);
    std::string shown = attached_output_until(peer, id, "end;");
    EXPECT_NE(shown.find("home=" + place(c.handed_down) + ";found;end;"), std::string::npos) << shown;
    // The attached connection carries the session's stream; another asks.
    DaemonPeer control = daemon.serving_in(fs::path(place(c.home)) / "daemon");
    EXPECT_EQ(daemon.shut_down(control), 0);
  }
}

// The programs under `parent` whose command line holds `word`.
std::vector<fs::path> executables_under(pid_t parent, const std::string& word) {
  std::vector<fs::path> found;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && text.find(word) != std::string::npos) found.push_back(exe);
    }
  }
  return found;
}

TEST(HarnessWorkerRoles, TheCommandsStartTheRolesFromTheExecutableNamedByRolesFrom) {
  TempDir dir;
  const fs::path desktop = fs::canonical(CORVANDEL_DESKTOP_BINARY);
  const fs::path home = dir / "home";
  {
    CommandHarness harness(CORVANDEL_HARNESS_BINARY, dir.path(),
                           {.home = home, .env = {{"SHELL", "/bin/sh"}}, .args = {"--roles-from", desktop.string()}});
    ASSERT_EQ(harness.call("subscribe_terminal_events", {{"events", {{"__channel", 7}}}})["ok"], true);
    const std::string tab = corvandel::util::new_uuid_v4();
    json started = harness.call("start_terminal",
                                {{"target", {{"kind", "shell"}}}, {"sessionId", tab}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_EQ(harness.call("write_terminal", {{"sessionId", tab}, {"data", "echo ready-$((40+2))\r"}})["ok"], true);
    std::string shown;
    while (shown.find("ready-42") == std::string::npos) {
      json line = harness.next_kept_line();
      ASSERT_FALSE(line.is_null()) << "the harness ended first: " << shown;
      const json& message = line.value("message", json::object());
      if (message.value("event", "") != "terminal-output") continue;
      auto bytes = corvandel::util::base64_decode(message["payload"]["data"].get<std::string>());
      if (bytes) shown.append(bytes->begin(), bytes->end());
    }

    std::ifstream pid_file(home / "daemon" / "daemon.pid");
    pid_t daemon = 0;
    ASSERT_TRUE(pid_file >> daemon);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe"), desktop);
    EXPECT_EQ(executables_under(harness.pid(), "--corvandel-attach"), std::vector<fs::path>{desktop});
    EXPECT_EQ(harness.call("close_terminal", {{"sessionId", tab}})["ok"], true);
    EXPECT_EQ(harness.exit(), 0);
    if (::kill(daemon, SIGTERM) == 0) wait_until_dead(daemon);
  }
}

TEST(HarnessWorkerRoles, RolesFromRefusesWhatIsNoAbsolutePathOfAProgram) {
  for (const std::string named : {"", "corvandel-desktop", "/nonexistent/corvandel-desktop"}) {
    SCOPED_TRACE("--roles-from \"" + named + "\"");
    TempDir dir;
    std::vector<std::string> args = {"--roles-from"};
    if (!named.empty()) args.push_back(named);
    CommandHarness harness(CORVANDEL_HARNESS_BINARY, dir.path(), {.args = args});
    EXPECT_EQ(harness.exit(), 2);
  }
}

}  // namespace
