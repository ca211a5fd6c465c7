// The executable's roles as whole processes: a worker role never maps the
// window system, and the window role says clearly when its library is
// missing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

// The process's mapped files, one line each.
std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkerRoles, TheDaemonRunsWithoutTheWindowSystemMapped) {
  // Short: the daemon's socket path must fit a Unix socket address.
  corvandel::testing::TempDir home;
  util::Command command(CORVANDEL_DESKTOP_BINARY);
  command.arg("--corvandel-daemon")
      .env("HOME", home.path().string())
      .env("CORVANDEL_HOME", (home / "h").string())
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Null);
  auto daemon = util::spawn(command);
  ASSERT_TRUE(daemon) << daemon.error().full_message();
  // Serving once its socket exists; ctest's time-out ends a daemon that never serves.
  while (!fs::exists(home / "h" / "daemon" / "daemon.sock") && !daemon->try_wait().value_or(std::nullopt)) {
    std::this_thread::sleep_for(10ms);
  }
  std::string maps = maps_of(daemon->id());
  (void)daemon->kill();
  (void)daemon->wait();
  ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "no maps read";
  for (const char* library : {"libgtk", "libwebkit", "libjavascriptcore", "libcorvandel-window"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

TEST(WorkerRoles, AWindowStartWithoutItsLibrarySaysWhereItLooked) {
  corvandel::testing::TempDir folder;
  fs::path lone = folder / "corvandel-desktop";
  fs::copy_file(CORVANDEL_DESKTOP_BINARY, lone);
  util::Command command(lone.string());
  command.arg("--project")
      .arg(folder.path().string())
      .env("HOME", folder.path().string())
      .env("CORVANDEL_LOGIN_PATH", "1")
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Piped);
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error().full_message();
  std::string err = read_all(child->stderr_pipe().get());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 1);
  EXPECT_NE(err.find("corvandel-desktop: the window library is missing; looked for " +
                     (folder / "libcorvandel-window.so").string()),
            std::string::npos)
      << err;
}

}  // namespace
