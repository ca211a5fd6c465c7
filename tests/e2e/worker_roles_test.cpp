// The roles as whole processes: the window says clearly when its library
// is missing, and every role refuses a home it cannot use. (That the daemon
// role maps no window system is a daemon process test.)
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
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

// Without a home, or with one that does not exist, each role stops at once
// with one line naming the variable to set, and makes no folder: not the
// home, nor its parents, nor ".corvandel" where the home would be.
TEST(WorkerRoles, EveryRoleRefusesAHomeItCannotUse) {
  corvandel::testing::TempDir folder;
  const fs::path missing = folder / "gone/home";
  const fs::path cwd = folder / "cwd";
  fs::create_directories(cwd);
  struct Role {
    std::string program;
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::string desktop = CORVANDEL_DESKTOP_BINARY, sidecar = CORVANDEL_SIDECAR_BINARY;
  const std::vector<Role> roles = {
      {desktop, {}, "corvandel-desktop: "},
      {desktop, {"--corvandel-daemon"}, "corvandel-desktop: "},
      {desktop, {"--corvandel-attach", "00000000-0000-4000-8000-000000000000"}, "corvandel-desktop: "},
      {desktop, {"--corvandel-scheduler", (folder / "tasks").string()}, "corvandel-desktop: "},
      {desktop, {"--corvandel-automation-worker"}, "corvandel-desktop: "},
      {desktop, {"do", "a task"}, "corvandel-desktop: "},
      {sidecar, {"api"}, "corvandel api: "},
      {sidecar, {"mcp"}, "corvandel mcp: "},
      {sidecar, {"mcp", "--broker", "run-1"}, "corvandel mcp: "},
      {sidecar, {"remote", "helper"}, "corvandel remote helper: "},
      {sidecar, {"serve", "--host", "127.0.0.1", "--port", "0", "--i-understand-lan-exposure"}, "corvandel serve: "},
  };
  const std::pair<std::optional<std::string>, std::string> homes[] = {
      {std::nullopt, "HOME is not set: set HOME to your home folder."},
      {missing.string(), "HOME names " + missing.string() + ", which does not exist: set HOME to your home folder."},
  };
  for (const Role& role : roles) {
    for (const auto& [home, sentence] : homes) {
      util::Command command(role.program);
      command.args(role.args)
          .current_dir(cwd)
          .env_clear()
          .env("PATH", "/usr/bin:/bin")
          .stdin_mode(util::Stdio::Null)
          .stdout_mode(util::Stdio::Null)
          .stderr_mode(util::Stdio::Piped);
      if (home) command.env("HOME", *home);
      const std::string name = role.args.empty() ? "window" : role.args[0];
      auto child = util::spawn(command);
      ASSERT_TRUE(child) << child.error().full_message();
      std::string err = read_all(child->stderr_pipe().get());
      auto status = child->wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(util::exit_code(*status), 1) << name;
      EXPECT_EQ(err, role.prefix + sentence + "\n") << name;
    }
  }
  EXPECT_FALSE(fs::exists(folder / "gone")) << "the missing home, or its parent, was made";
  EXPECT_TRUE(fs::is_empty(cwd)) << "a role wrote into the current folder";
}

}  // namespace
