// The command harness as the worker roles: what the desktop's commands start
// from the running executable (the terminal daemon, attach bridges) must
// work when that executable is the harness.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "tests/core/terminal/daemon/server_peer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::DaemonPeer;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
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

TEST(HarnessWorkerRoles, TheDaemonRoleServesOnItsSocket) {
  TempDir home;
  HarnessDaemon daemon(home, (home / "h").string(), home.path());
  DaemonPeer peer = daemon.serving_in(home / "h" / "daemon");
  EXPECT_EQ(daemon.shut_down(peer), 0);
}

}  // namespace
